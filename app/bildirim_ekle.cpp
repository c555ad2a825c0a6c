// SPDX-License-Identifier: GPL-3.0-or-later
// bildirim-ekle: adds messages to a daemon's store; see bildirim-ekle(1).
#include "message_add.h"

int main(int argc, char* argv[])
{
    return bildirim::run_bildirim_ekle(argc, argv, BILDIRIM_STORE_RESERVE_PERCENT);
}
