// SPDX-License-Identifier: Apache-2.0
// The stand-in client library's inside: which servers it talks to, and how a
// kji_* call reaches one.
//
// The servers come from VYK_JTAG_SERVER (a comma-separated list of
// unix:PATH, HOST:PORT and `embedded`), or else the default socket when a
// server answers there, or else, when there is no default socket at all, the
// embedded board. A default socket that no server answers serves nothing.
// A process that installs a board through the test API is always served in
// process.
//
// Chain and handle values carry the index of their server in their low four
// bits (the server's own values are multiples of 16), so that a call goes
// back to the server that gave the value.
#ifndef VYK_SIM_CLIENT_HPP
#define VYK_SIM_CLIENT_HPP

#include <cstdint>
#include <string>

#include "protocol.hpp"
#include "service.hpp"

namespace vyk_sim::client {

// The caller of the embedded board for the calling thread.
Caller embedded_caller();

constexpr size_t max_servers = 16;

// How many servers the process talks to, and whether entry i is the
// embedded board. count() is 0 when VYK_JTAG_SERVER could not be read, or
// when no server answers at the default socket that exists (either is
// printed once, and every kji_get_hardware answers
// KJI_SIM_ERR_SERVER_REFUSED).
size_t count();
bool is_embedded(size_t i);
// The name given to entries of server i that name no server themselves, so
// that a listing shows which server each entry came from: its address as
// written (HOST:PORT or unix:PATH); none for the embedded board.
const std::string *entry_server_name(size_t i);

// One call to remote server i. Answers 0 with `reply` filled (its bits view
// a buffer of the calling thread, valid until its next call), or a stand-in
// code: server lost, refused, or a reply that could not be decoded. `wait_ms`
// is how long the server may take by the call's own time-out.
KJI_ERROR call(size_t i, const protocol::Request &request, protocol::Reply &reply,
               uint32_t wait_ms);

} // namespace vyk_sim::client

#endif
