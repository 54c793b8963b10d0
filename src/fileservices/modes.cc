// Placeholder; replaced by the mode words and file open.
#include "fileservices/modes.h"

FILE* ConsoleSink() {
  static char tag;
  return reinterpret_cast<FILE*>(&tag);
}
int get_mode(Auftrag*) { return -1; }
FILE* do_fopen(Auftrag*, const char*) { return nullptr; }
bool CloseJobStream(Auftrag*) { return true; }
void RewindJobStream(Auftrag*) {}
int FlushJobStream(Auftrag*) { return 0; }
void CloseByName(Auftrag*) {}
