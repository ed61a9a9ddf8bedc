#pragma once
// The class-table rows of the cloud link's sockets, in catalogue order.

#include "cloud/net/ssl_socket.h"
#include "cloud/net/tcp_socket.h"
#include "core/class_table.h"

inline constexpr CLASS_TABLE_ENTRY NetClassRows[] = {
    {CLID_SslSocket, CreateInitialized<SslSocket>},
    {CLID_TcpSocket, CreateInitialized<TcpSocket>},
};
static_assert(IsClassTableInCatalogueOrder(NetClassRows));
