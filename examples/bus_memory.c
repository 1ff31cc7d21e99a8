// SPDX-License-Identifier: Apache-2.0
/* Writes a block to the memory behind the demo board's bus-master node,
 * reads it back and compares.
 * Usage: bus_memory [instance]   (default: the first bus-master node) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyk_jtaglib.h"

#define BLOCK 4099 /* not a whole number of bus words */

int main(int argc, char **argv) {
    const int32_t instance = argc > 1 ? (int32_t)strtol(argv[1], NULL, 0) : -1;
    static uint8_t out[BLOCK], back[BLOCK];
    const uint32_t address = 0x1000;
    jtag_node node;
    memset(&node, 0, sizeof node);

    /* The bus-master nodes carry type 2. */
    int rc = jtag_init(NULL, NULL, NULL, NULL, 2, instance, "bus_memory", 0, &node);
    if (rc != 0) {
        fprintf(stderr, "no bus-master node: jtag_init returned %d\n", rc);
        return 1;
    }
    rc = jtag_tovera_init(&node);
    printf("\nbus node version %u: address %u bits, data %d bits, mode %u bits, offset %d\n",
           node.version, node.address_width, node.data_width, node.mode_width, node.offset);

    for (int i = 0; i < BLOCK; ++i) out[i] = (uint8_t)(i * 7 + 3);
    if (rc == 0) rc = jtag_tovera_write(&node, address, out, BLOCK);
    if (rc == 0) rc = jtag_tovera_read(&node, address, back, BLOCK);
    int same = rc == 0 && memcmp(out, back, BLOCK) == 0;
    if (rc != 0)
        fprintf(stderr, "\ntransfer failed: %d\n", rc);
    else
        printf("%d bytes at 0x%x written and read back: %s\n", BLOCK, address,
               same ? "equal" : "DIFFERENT");

    int close_rc = jtag_close(&node);
    if (close_rc != 0) fprintf(stderr, "\njtag_close failed: %d\n", close_rc);
    return !same || close_rc != 0;
}
