#include "progress.h"

namespace bildirim {

void ilerleme() {}

}  // namespace bildirim
