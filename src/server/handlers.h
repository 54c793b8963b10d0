// The request handlers, one per function code, each named after its code.
// They take the record in the engine's request buffer. Worker thread only.
#pragma once

void A_in();  // open a host file for writing; answer 'J'
void B_in();  // one data block from the node
void C_in();  // end of the node's data, or its answer to our 'O'
void D_in();  // start sending the file opened by 'S'
void E_in();  // refused: error 9
void F_in();  // station announcement
void G_in();  // the node's block count after our 'C'
void H_in();  // printer occupied by another station
void I_in();  // the node acknowledges a window of blocks
void J_in();  // the node accepts our 'A' and gives its window
void K_in();  // send the opening record of a job again
void L_in();  // error report from the node
void M_in();  // message from a station; answer 'Q'
void N_in();  // mode word on an open job
void O_in();  // the node ends its data with its block count; answer 'C'
void P_in();  // not implemented
void Q_in();  // the node confirms our message
void R_in();  // single operation by mode word; answer 'U'
void S_in();  // open a host file for reading; answer 'K'
void T_in();  // copy a host file or listing into a node file
void U_in();  // the node ends a job
