/*
 * Implements CloseSocketHandle by calling closesocket, keeping Winsock out of the header.
 */
#include "util/unique_socket.h"

#include <winsock2.h>

namespace qelto {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET) && kInvalidSocket == INVALID_SOCKET);

void CloseSocketHandle(SocketHandle s) { closesocket(static_cast<SOCKET>(s)); }

}  // namespace qelto
