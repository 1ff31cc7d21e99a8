// SPDX-License-Identifier: Apache-2.0
// The server operations, each described once.
//
// Every kji_* call that the board serves is one row of VYK_SIM_OPS:
//
//   X(op, arguments, pointers, answer)
//
//   op         the call's name without its kji_ prefix
//   arguments  its scalar arguments as the client sends them, by name, as a
//              sequence (a)(b)(c): on the wire they fill the request's
//              argument slots in that order (sim/protocol/protocol.hpp)
//   pointers   the pointer arguments whose presence the request tells, as a
//              sequence of names of protocol::Present without their p_
//   answer     what a reply carries besides its code (protocol::Answer)
//
// A row's place is its number on the wire: a new operation goes at the end,
// and no row moves. The enum Op, op_name and op_named, the wire's argument
// structs (protocol::Args) and the descriptors of each operation
// (protocol::op_info) are all made from this table.
#ifndef VYK_SIM_OPS_HPP
#define VYK_SIM_OPS_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// clang-format off
#define VYK_SIM_OPS(X)                                                                    \
    X(get_hardware,      (capacity)(timeout_ms),               (count)(list),    hardware)  \
    X(lock_chain,        (timeout_ms),                         ,                 none)      \
    X(unlock_chain,      ,                                     ,                 none)      \
    X(read_device_chain, (capacity)(flag),                     (count)(list),    devices)   \
    X(get_nodes,         (device_index)(capacity),             (count)(list),    node_ids)  \
    X(open_node,         (device_index)(node_id)(claim_count), (handle)(claims), handle)    \
    X(get_node_info,     ,                                     (out),            word)      \
    X(close_device,      ,                                     ,                 none)      \
    X(lock,              (timeout_ms)(pack_style),             ,                 none)      \
    X(unlock,            ,                                     ,                 none)      \
    X(access_overlay,    (instruction),                        (out),            word)      \
    X(access_dr,         (length)(scan_control)(write_offset)(write_length)                \
                             (read_offset)(read_length),       (write)(read),    bits)
// clang-format on

// VYK_SIM_EACH(seq) applies the macro VYK_SIM_ITEM, which the user defines,
// to each element of a sequence (a)(b)(c); an empty sequence gives nothing.
#define VYK_SIM_EACH(seq) VYK_SIM_EACH_END(VYK_SIM_EACH_A seq)
#define VYK_SIM_EACH_A(x) VYK_SIM_ITEM(x) VYK_SIM_EACH_B
#define VYK_SIM_EACH_B(x) VYK_SIM_ITEM(x) VYK_SIM_EACH_A
#define VYK_SIM_EACH_A_END
#define VYK_SIM_EACH_B_END
#define VYK_SIM_EACH_END(...)   VYK_SIM_EACH_END_I(__VA_ARGS__)
#define VYK_SIM_EACH_END_I(...) __VA_ARGS__##_END

namespace vyk_sim {

// The server operations, for the journal, the counters, fault injection and
// the wire.
enum class Op {
#define VYK_SIM_OP(op, arguments, pointers, answer) op,
    VYK_SIM_OPS(VYK_SIM_OP)
#undef VYK_SIM_OP
};

constexpr size_t op_count = 0
#define VYK_SIM_OP(op, arguments, pointers, answer) +1
    VYK_SIM_OPS(VYK_SIM_OP)
#undef VYK_SIM_OP
    ;

// The C functions' names, such as "kji_access_dr", by operation.
inline constexpr const char *op_names[op_count] = {
#define VYK_SIM_OP(op, arguments, pointers, answer) "kji_" #op,
    VYK_SIM_OPS(VYK_SIM_OP)
#undef VYK_SIM_OP
};

// The name of `op` from op_names; nullptr for a value that names no operation.
const char *op_name(Op op);

// The operation of that name (as op_name gives it), if any.
constexpr std::optional<Op> op_named(std::string_view name) {
    for (size_t k = 0; k < op_count; ++k)
        if (name == op_names[k]) return Op(k);
    return std::nullopt;
}

} // namespace vyk_sim

#endif
