// Placeholder; replaced by the directory listings.
#include "fileservices/listings.h"

int DIR_O_in(Auftrag*) { return -1; }
int find_O_in(Auftrag*) { return -1; }
int find_a_in(Auftrag*) { return -1; }
