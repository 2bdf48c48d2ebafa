// The library's one load-time initialiser.
#include "hook/flags.h"

__attribute__((constructor)) static void kelvaneLoaded() {
  klv::startUp();
}
