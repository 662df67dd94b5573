// The end of a session served over a connection.
#pragma once

// When output_fd is a socket, ends the connection so that the peer gets
// everything written to it: the sending side is shut down first, then what
// the peer still sends on input_fd is read and thrown away until it closes
// its side, for a short while and a bounded number of bytes. A socket
// closed with unread bytes in it makes the kernel answer with a reset,
// which can destroy output the peer has not read yet. Pipes and terminals
// need none of this, and are left as they are.
void end_connection(int input_fd, int output_fd);

// The same for one descriptor known to be a connected socket, as a served
// session's: nothing to look up first.
void end_socket_connection(int socket_fd);
