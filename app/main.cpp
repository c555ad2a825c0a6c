// SPDX-License-Identifier: GPL-3.0-or-later
// bildirim: keeps ./mesajlar in step with every peer of the channel.
// Everything it needs is fixed at build time; see README.md.
#include "bildirim.h"

int main()
{
    bildirim::Settings settings;
    settings.bootstrap_host = BILDIRIM_BOOTSTRAP_HOST;
    settings.cycle_pause_seconds = BILDIRIM_CYCLE_PAUSE_SECONDS;
    settings.store_reserve_percent = BILDIRIM_STORE_RESERVE_PERCENT;
    settings.repair_period = std::chrono::seconds(BILDIRIM_REPAIR_PERIOD_SECONDS);
    return bildirim::run_daemon(settings);
}
