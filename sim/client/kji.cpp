// The kji_* entry points of the stand-in libjtag_client.so.1.
#include "client.hpp"

using namespace vyk_sim;
using namespace vyk_sim::client;

extern "C" {

KJI_ERROR kji_get_hardware(uint32_t *count, KJI_HARDWARE *hardware, uint32_t timeout_ms) {
    return service::get_hardware(*current(), embedded_caller(), count, hardware, timeout_ms);
}

KJI_ERROR kji_lock_chain(KJI_CHAIN chain, uint32_t timeout_ms) {
    return service::lock_chain(*current(), embedded_caller(), chain, timeout_ms);
}

KJI_ERROR kji_unlock_chain(KJI_CHAIN chain) {
    return service::unlock_chain(*current(), embedded_caller(), chain);
}

KJI_ERROR kji_read_device_chain(KJI_CHAIN chain, uint32_t *count, KJI_DEVICE *devices, int flag) {
    return service::read_device_chain(*current(), embedded_caller(), chain, count, devices, flag);
}

KJI_ERROR kji_get_nodes(KJI_CHAIN chain, uint32_t device_index, uint32_t *node_ids,
                        uint32_t *count) {
    return service::get_nodes(*current(), embedded_caller(), chain, device_index, node_ids, count);
}

KJI_ERROR kji_open_node(KJI_CHAIN chain, uint32_t device_index, uint32_t node_id,
                        KJI_OPEN *handle, const KJI_CLAIM *claims, uint32_t claim_count,
                        const char *app_name) {
    return service::open_node(*current(), embedded_caller(), chain, device_index, node_id, handle,
                              claims, claim_count, app_name);
}

KJI_ERROR kji_get_node_info(KJI_OPEN handle, uint32_t *unused, uint32_t *node_info) {
    (void)unused;
    return service::get_node_info(*current(), embedded_caller(), handle, node_info);
}

KJI_ERROR kji_close_device(KJI_OPEN handle) {
    return service::close_device(*current(), embedded_caller(), handle);
}

KJI_ERROR kji_lock(KJI_OPEN handle, uint32_t timeout_ms, KJI_PACK_STYLE pack_style) {
    return service::lock(*current(), embedded_caller(), handle, timeout_ms, pack_style);
}

KJI_ERROR kji_unlock(KJI_OPEN handle) {
    return service::unlock(*current(), embedded_caller(), handle);
}

KJI_ERROR kji_access_overlay(KJI_OPEN handle, uint32_t instruction, uint32_t *captured) {
    return service::access_overlay(*current(), embedded_caller(), handle, instruction, captured);
}

KJI_ERROR kji_access_dr(KJI_OPEN handle, uint32_t length, uint32_t scan_control,
                        uint32_t write_offset, uint32_t write_length, const void *write_bits,
                        uint32_t read_offset, uint32_t read_length, void *read_bits) {
    return service::access_dr(*current(), embedded_caller(), handle, length, scan_control,
                              write_offset, write_length, write_bits, read_offset, read_length,
                              read_bits);
}

} // extern "C"
