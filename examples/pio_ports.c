// SPDX-License-Identifier: Apache-2.0
/* Opens the parallel I/O node of the board (type 3), reads its port widths
 * and outputs, writes inputs that toggle every bit of what it read, and
 * reads the outputs back. On the demo board the outputs follow the inputs,
 * so the second read shows the value written.
 * Usage: pio_ports [instance]   (default: the first parallel I/O node) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyk_jtaglib.h"

/* Room for the widest port: 2047 bits. */
#define PORT_BYTES 256

static void print_port(const char *what, const uint8_t *bits, int32_t length) {
    printf("%s (%d bits): 0x", what, length);
    if (length == 0) printf("0");
    for (int32_t i = (length + 7) / 8 - 1; i >= 0; --i) printf("%02x", bits[i]);
    printf("\n");
}

int main(int argc, char **argv) {
    const int32_t instance = argc > 1 ? (int32_t)strtol(argv[1], NULL, 0) : -1;
    jtag_node node;
    memset(&node, 0, sizeof node);
    int rc = jtag_init(NULL, NULL, NULL, NULL, 3, instance, "pio_ports", 0, &node);
    if (rc != 0) {
        fprintf(stderr, "no parallel I/O node: jtag_init returned %d\n", rc);
        return 1;
    }
    printf("parallel I/O node on %s, device %s, instance %u\n", node.hardware_name,
           node.device_name, node.instance_id);

    int32_t first_width = 0, second_width = 0;
    rc = jtag_pio_init(&node);
    if (rc == 0) rc = jtag_pio_status(&node, &first_width, &second_width);
    if (rc != 0 || node.data_length < 0 || node.data_length > 8 * PORT_BYTES) {
        if (rc != 0)
            fprintf(stderr, "\nport widths not read: %d\n", rc);
        else
            fprintf(stderr, "ports of %d bits do not fit this example's buffers\n",
                    node.data_length);
        jtag_close(&node);
        return 1;
    }
    printf("outputs %d bits, inputs %d bits, scans of %d bits\n", first_width, second_width,
           node.data_length);

    uint8_t outputs[PORT_BYTES] = {0}, inputs[PORT_BYTES] = {0};
    const int32_t bytes = (node.data_length + 7) / 8;
    rc = jtag_pio_read_outputs(&node, outputs);
    if (rc == 0) {
        print_port("outputs", outputs, node.data_length);
        for (int32_t i = 0; i < bytes; ++i) inputs[i] = (uint8_t)~outputs[i];
        if (node.data_length % 8)
            inputs[bytes - 1] &= (uint8_t)((1u << (node.data_length % 8)) - 1);
        print_port("write  ", inputs, node.data_length);
        rc = jtag_pio_write_inputs(&node, inputs);
    }
    if (rc == 0) {
        memset(outputs, 0, sizeof outputs);
        rc = jtag_pio_read_outputs(&node, outputs);
    }
    if (rc == 0) {
        print_port("outputs", outputs, node.data_length);
        printf(memcmp(outputs, inputs, (size_t)bytes) == 0
                   ? "the outputs follow the inputs\n"
                   : "the outputs do not follow the inputs\n");
    } else {
        fprintf(stderr, "\nport access failed: %d\n", rc);
    }

    int close_rc = jtag_close(&node);
    if (close_rc != 0) fprintf(stderr, "jtag_close failed: %d\n", close_rc);
    return rc != 0 || close_rc != 0;
}
