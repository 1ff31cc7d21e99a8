// SPDX-License-Identifier: Apache-2.0
// Node discovery, open and close.
#include <cinttypes>
#include <cstring>

#include "diag.hpp"
#include "jtag_client.h"
#include "vyk_jtaglib.h"

namespace vyk::access {
namespace {

// Walks the JTAG server's chains, then each chain's devices and their nodes, and hands the host
// the first node that passes the filters, still open. Candidates are opened straight into the
// caller's record and decoded there, because the identity fields to compare are known only once a
// node is open. A rejected node is closed before the next is tried. The chain lock is held while a
// chain's devices and nodes are examined and released before moving on or returning. The handle
// left in the record is what jtag_close later gives back.
constexpr uint32_t list_capacity = 16;
constexpr uint32_t hardware_timeout_ms = 5000;
// Applies to each chain separately, so 16 busy chains could add up to 160 seconds.
constexpr uint32_t chain_lock_timeout_ms = 10000;

// kji_open_node is given the length as a literal 4, which must change together with this array.
const KJI_CLAIM claims[4] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}};

// A given filter is contained in a name that exists; NULL matches anything.
bool passes(const char *filter, const char *name) {
    // The null tests come before strstr, which accepts no null pointer; an absent name therefore
    // fails any filter that is given.
    if (filter == nullptr) return true;
    return name != nullptr && std::strstr(name, filter) != nullptr;
}

// The manufacturer test has no wildcard. For type and instance a negative filter means any, while
// 0 is a real value to match.
bool matches(const jtag_node &n, const KJI_HARDWARE &hw, const KJI_DEVICE &dev,
             const char *hardware_filter, const char *server_filter, const char *port_filter,
             const char *device_filter, int32_t type_filter, int32_t instance_filter) {
    return n.manufacturer_id == JTAG_MANUFACTURER_ID && passes(hardware_filter, hw.hardware_name) &&
           passes(server_filter, hw.server_name) && passes(port_filter, hw.port_name) &&
           passes(device_filter, dev.device_name) &&
           (type_filter < 0 || type_filter == n.type_id) &&
           (instance_filter < 0 || instance_filter == n.instance_id);
}

// At most 31 characters and a NUL; an absent name becomes the empty text.
void copy_name(char (&field)[32], const char *name) {
    // The array reference keeps sizeof at 32; a plain pointer parameter would give the pointer's
    // size. A 40-character name keeps its first 31.
    const size_t len = name ? strnlen(name, sizeof field - 1) : 0;
    if (len) std::memcpy(field, name, len);
    field[len] = '\0';
}

// From bit 0 up: 8 bits instance, 11 manufacturer, 8 type, 5 version. For example, 0x10190A03
// gives instance 3, manufacturer 0x10A, type 3, version 2.
void decode_node_info(jtag_node &n, uint32_t w) {
    n.instance_id = uint8_t(w & 255u);
    n.manufacturer_id = uint16_t((w >> 8) & 2047u);
    n.type_id = uint8_t((w >> 19) & 255u);
    n.version = uint8_t(w >> 27);
}

// An absent name prints as "(null)", spelt out rather than left to printf.
const char *shown(const char *name) { return name ? name : "(null)"; }

uintptr_t hex(const void *p) { return reinterpret_cast<uintptr_t>(p); }

void print_unlock_chain_failure(KJI_ERROR code, KJI_CHAIN chain) {
    diag("\nkji_unlock_chain(), err=%d, chain_id=%" PRIxPTR, code, hex(chain));
}

} // namespace
} // namespace vyk::access

using namespace vyk::access;

// Returns 0 with the node open and its chain unlocked; the host then owns the handle. Null text
// filters and negative numeric filters match anything.
extern "C" int jtag_init(const char *hardware_filter, const char *server_filter,
                         const char *port_filter, const char *device_filter, int32_t type_filter,
                         int32_t instance_filter, const char *app_name, int verbose,
                         jtag_node *node) {
    // Reset before the first call that can fail, so an early return leaves a null handle. For a
    // parallel I/O node, data_length stays 0 until jtag_pio_status measures the ports.
    node->reserved = 0;
    node->handle = nullptr;
    node->offset = 0;
    node->data_length = 0;

    KJI_HARDWARE hardware[list_capacity];
    uint32_t hardware_count = list_capacity;
    KJI_ERROR code = kji_get_hardware(&hardware_count, hardware, hardware_timeout_ms);
    if (code != 0) {
        diag("\nkji_get_hardware(), err=%d ", code);
        return JTAG_ERR_HARDWARE;
    }
    // The count comes back from the library, so it is capped before it bounds a loop over the
    // local array; the device and node counts get the same treatment.
    if (hardware_count > list_capacity) hardware_count = list_capacity;
    if (verbose) diag("\nscanning jtag ...");

    for (uint32_t h = 0; h < hardware_count; ++h) {
        const KJI_HARDWARE &hw = hardware[h];
        if (verbose) {
            if (hw.server_name != nullptr)
                diag("\n  %s on %s [%s]", shown(hw.hardware_name), hw.server_name,
                     shown(hw.port_name));
            else
                diag("\n  %s [%s]", shown(hw.hardware_name), shown(hw.port_name));
        }
        code = kji_lock_chain(hw.chain, chain_lock_timeout_ms);
        if (code != 0) {
            diag("\nkji_lock_chain(), err=%d", code);
            // No lock was obtained, so there is none to release; the search goes on with the next
            // chain.
            continue;
        }

        KJI_DEVICE devices[list_capacity];
        uint32_t device_count = list_capacity;
        code = kji_read_device_chain(hw.chain, &device_count, devices, 1);
        if (code != 0) {
            if (code != KJI_CHAIN_PASSED_OVER) diag("\nkji_read_device_chain(), err=%d ", code);
            // A count of 0 skips the device loop yet still reaches the unlock below; a continue
            // here would leave the chain locked.
            device_count = 0;
        }
        if (device_count > list_capacity) device_count = list_capacity;

        for (uint32_t d = 0; d < device_count; ++d) {
            const KJI_DEVICE &dev = devices[d];
            if (verbose) diag("\n    %s, (%08x)", shown(dev.device_name), dev.device_id);

            uint32_t node_ids[list_capacity];
            uint32_t node_count = list_capacity;
            code = kji_get_nodes(hw.chain, d, node_ids, &node_count);
            if (code != 0) {
                diag("\nkji_get_nodes(), err=%d ", code);
                // Unlike an unreadable device chain, this ends the whole search. The unlock result
                // is ignored so that the node list error is the one reported.
                kji_unlock_chain(hw.chain);
                return JTAG_ERR_NODE_LIST;
            }
            if (node_count > list_capacity) node_count = list_capacity;

            for (uint32_t i = 0; i < node_count; ++i) {
                code = kji_open_node(hw.chain, d, node_ids[i], &node->handle, claims, 4, app_name);
                // A node passed over is not an error, and there is nothing to close.
                if (code == KJI_NODE_NOT_OPENED) continue;
                if (code != 0) {
                    // Printed before the handle is cleared, since the message shows its value.
                    diag("\nkji_open_node(), err=%d, kji_node_id=%" PRIxPTR, code,
                         hex(node->handle));
                    kji_unlock_chain(hw.chain);
                    node->handle = nullptr;
                    return JTAG_ERR_NODE;
                }
                uint32_t unused = 0, info = 0;
                code = kji_get_node_info(node->handle, &unused, &info);
                if (code != 0) {
                    diag("\nkji_get_node_info(), err=%d ", code);
                    // Close while the record still holds the handle, then clear it, then release
                    // the chain.
                    kji_close_device(node->handle);
                    node->handle = nullptr;
                    kji_unlock_chain(hw.chain);
                    return JTAG_ERR_NODE_LIST;
                }
                decode_node_info(*node, info);
                if (verbose)
                    diag("\n      %02x:%02x:%02x:%02x", node->manufacturer_id, node->type_id,
                         node->version, node->instance_id);
                if (!matches(*node, hw, dev, hardware_filter, server_filter, port_filter,
                             device_filter, type_filter, instance_filter)) {
                    kji_close_device(node->handle);
                    // Closed: the record never keeps a handle that refers to nothing.
                    node->handle = nullptr;
                    continue;
                }
                // Copied because the library's text lasts only until a later hardware or device
                // chain query; the record must outlive that.
                copy_name(node->hardware_name, hw.hardware_name);
                copy_name(node->server_name, hw.server_name);
                copy_name(node->port_name, hw.port_name);
                copy_name(node->device_name, dev.device_name);
                code = kji_unlock_chain(hw.chain);
                if (code != 0) {
                    print_unlock_chain_failure(code, hw.chain);
                    return JTAG_ERR_UNLOCK;
                }
                return 0;
            }
        }

        // Reached when no node on this chain matched, and also when its device list could not be
        // read.
        code = kji_unlock_chain(hw.chain);
        if (code != 0) {
            print_unlock_chain_failure(code, hw.chain);
            return JTAG_ERR_UNLOCK;
        }
    }

    if (verbose) diag("\ncannot find JTAG node");
    // The same code as a failed kji_open_node; the return value alone does not tell the two apart.
    return JTAG_ERR_NODE;
}

// A failure returns the client library's own code, not one of the JTAG_ERR values that jtag_init
// uses.
extern "C" int jtag_close(jtag_node *node) {
    const KJI_ERROR code = kji_close_device(node->handle);
    if (code != 0) {
        diag("\nkji_close_device(), err=%d", code);
        return code;
    }
    return 0;
}
