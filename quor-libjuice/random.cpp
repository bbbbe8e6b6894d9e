#include "quor-libjuice/random.h"

#include "quor-libjuice/log.h"

#include <cstdlib>
#include <openssl/rand.h>

namespace quor::juice {

void randomBytes(void* out, std::size_t size) {
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1) {
        // Without a working generator every credential and transaction id would be guessable.
        JLOG_FATAL("Random generator failed");
        std::abort();
    }
}

uint32_t random32() {
    uint32_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

uint64_t random64() {
    uint64_t value = 0;
    randomBytes(&value, sizeof(value));
    return value;
}

} // namespace quor::juice
