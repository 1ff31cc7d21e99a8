// SPDX-License-Identifier: Apache-2.0
/* Sends a line through the demo board's byte-stream node (type 1), which
 * loops it back, and prints what comes back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyk_jtaglib.h"

int main(void) {
    jtag_node node;
    memset(&node, 0, sizeof node);
    int rc = jtag_init(NULL, NULL, NULL, NULL, 1, -1, "stream_line", 0, &node);
    if (rc != 0) {
        fprintf(stderr, "jtag_init failed: %d\n", rc);
        return 1;
    }
    jtag_brennic_init(&node); /* prints the calibration */
    printf("\n");
    if (node.version == 0 && node.data_length == 0) jtag_brennic_get_offset(&node);

    const char line[] = "Hello over JTAG, one character per slot.";
    const int32_t length = (int32_t)strlen(line);
    /* A packed slot wider than 10 bits gives more than one byte per character. */
    const size_t step = node.version == 0 ? 1 : (size_t)(node.data_length + 5) / 8;
    unsigned char *buf = malloc((size_t)length * (step ? step : 1));
    char back[sizeof line] = {0};
    int32_t sent = 0, got = 0;

    while (rc == 0 && (sent < length || got < length)) {
        int32_t flag = -1, received = 0;
        if (sent < length) {
            rc = jtag_brennic_write(&node, line + sent, length - sent, NULL, &flag);
            if (rc != 0) break;
            /* flag_index: the first character the node did not take. */
            sent = flag < 0 ? length : sent + flag;
            if (flag >= 0) jtag_brennic_clearstall(&node);
        }
        rc = jtag_brennic_read(&node, buf, length - got, &received, NULL);
        for (int32_t i = 0; i < received; ++i) back[got + i] = (char)buf[(size_t)i * step];
        got += received;
        if (received == 0 && sent == length) break; /* nothing more comes back */
    }
    printf("sent:     %s\n", line);
    printf("received: %s\n", back);
    free(buf);
    jtag_close(&node);
    if (rc != 0) fprintf(stderr, "transfer failed: %d\n", rc);
    return rc != 0 || strcmp(line, back) != 0;
}
