// Placeholder handlers; replaced by the file and operation requests.
#include "server/engine.h"
#include "server/handlers.h"

void A_in() {}
void D_in() {}
void E_in() {}
void K_in() {}
void N_in() {}
void P_in() {}
void R_in() {}
void S_in() {}
void T_in() {}
void U_in() {}
