# SPDX-License-Identifier: Apache-2.0
# cmake -DIN=TEMPLATE -DOUT=PAGE -DPREFIX=DIR -P prefix-page.cmake: PAGE is
# TEMPLATE with every @VYK_PREFIX@ replaced by DIR (a page that names
# installed files by their full paths).
file(READ "${IN}" text)
string(REPLACE "@VYK_PREFIX@" "${PREFIX}" text "${text}")
file(WRITE "${OUT}" "${text}")
