// The request handlers, one per function code, each named after its code.
// They take the record in the current engine's request buffer. The block
// handlers (B, C, G, I, J, O) belong to the block transfer and 'L' to the
// error codes; they are declared there and gathered here for the dispatch.
#pragma once

#include "fileservices/transfer.h"  // B_in C_in G_in I_in J_in O_in
#include "server/errors.h"          // L_in

void A_in();  // open a host file for writing; answer 'J'
void D_in();  // start sending the file opened by 'S'
void E_in();  // refused: error 9
void F_in();  // station announcement
void H_in();  // printer occupied by another station
void K_in();  // send the opening record of a job again
void M_in();  // message from a station; answer 'Q'
void N_in();  // mode word on an open job
void P_in();  // not implemented
void Q_in();  // the node confirms our message
void R_in();  // single operation by mode word; answer 'U'
void S_in();  // open a host file for reading; answer 'K'
void T_in();  // copy a host file or listing into a node file
void U_in();  // the node ends a job
