#include "media/H264ByteStream.h"

#include <cstddef>
#include <cstdint>

// Encoder output and sequence headers come from drivers and libraries outside this program: every
// conversion must stay inside the buffer whatever the bytes are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    quor::H264ByteStream::isAnnexB(input);
    for (int type : {1, 5, 7, 8}) {
        quor::H264ByteStream::containsNalType(input, type);
    }
    const QByteArray annexB = quor::H264ByteStream::lengthPrefixedToAnnexB(input);
    if (!annexB.isEmpty() && !quor::H264ByteStream::isAnnexB(annexB)) {
        __builtin_trap();
    }
    quor::H264ByteStream::sequenceHeaderToAnnexB(input);
    quor::H264ByteStream::extractParameterSets(input);
    return 0;
}
