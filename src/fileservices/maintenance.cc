// Placeholder; replaced by the maintenance operations.
#include "fileservices/maintenance.h"

int dir_make(Auftrag*) { return -1; }
int dir_remove(Auftrag*) { return -1; }
int DeleteHostFile(Auftrag*) { return -1; }
int free_in(Auftrag*) { return -1; }
int FreeSpaceFigure(const char*) { return -1; }
int ReadFileTime(Auftrag*) { return -1; }
int SetFileTime(Auftrag*) { return -1; }
