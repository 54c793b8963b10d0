// Placeholder handlers; replaced by the station notices.
#include "server/engine.h"
#include "server/handlers.h"

void F_in() {}
void H_in() {}
void M_in() {}
void Q_in() {}
