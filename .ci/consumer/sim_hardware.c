// SPDX-License-Identifier: Apache-2.0
/* Linked to vyk_jtaglib::jtag_client: prints the name of each hardware entry
 * that the stand-in client library serves. */
#include <stdio.h>

#include "jtag_client.h"

int main(void) {
    KJI_HARDWARE hardware[8];
    uint32_t count = 8;
    KJI_ERROR code = kji_get_hardware(&count, hardware, 1000);
    if (code != 0) {
        fprintf(stderr, "kji_get_hardware: %d\n", code);
        return 1;
    }
    for (uint32_t i = 0; i < count && i < 8; ++i)
        printf("%s\n", hardware[i].hardware_name ? hardware[i].hardware_name : "(none)");
    return 0;
}
