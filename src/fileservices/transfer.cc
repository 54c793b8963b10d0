// Placeholder; replaced by the block transfer.
#include "fileservices/transfer.h"

#include "server/engine.h"
#include "server/handlers.h"

void file_send(Auftrag* job) { job->flags &= static_cast<uint8_t>(~SEND_PENDING); }
void b_quittung(Auftrag*) {}
void b_in(Auftrag*) {}
void EmitConsoleLine() {}
void B_in() {}
void C_in() {}
void G_in() {}
void I_in() {}
void J_in() {}
void O_in() {}
