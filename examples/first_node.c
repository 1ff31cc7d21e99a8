// SPDX-License-Identifier: Apache-2.0
/* Opens the first node of the board, prints its identity and names, makes
 * one raw scan and closes it. */
#include <stdio.h>
#include <string.h>

#include "vyk_jtaglib.h"

int main(void) {
    jtag_node node;
    memset(&node, 0, sizeof node);
    int rc = jtag_init(NULL, NULL, NULL, NULL, -1, -1, "first_node", 1, &node);
    printf("\n");
    if (rc != 0) {
        fprintf(stderr, "jtag_init failed: %d\n", rc);
        return 1;
    }
    printf("node: manufacturer %u, type %u, version %u, instance %u\n", node.manufacturer_id,
           node.type_id, node.version, node.instance_id);
    printf("hardware \"%s\", server \"%s\", port \"%s\", device \"%s\"\n", node.hardware_name,
           node.server_name, node.port_name, node.device_name);

    /* A raw 16-bit scan of instruction 1: what the node shifts out. */
    uint8_t in[2] = {0xa5, 0x3c}, out[2] = {0, 0};
    rc = jtag_command(&node, 1, 16, in, out);
    printf("jtag_command(instruction 1, 16 bits): %d, sent %02x %02x, captured %02x %02x\n", rc,
           in[0], in[1], out[0], out[1]);

    int close_rc = jtag_close(&node);
    if (close_rc != 0) fprintf(stderr, "jtag_close failed: %d\n", close_rc);
    return rc != 0 || close_rc != 0;
}
