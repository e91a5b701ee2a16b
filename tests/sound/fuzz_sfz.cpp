#include "sound/sfz.h"
#include "sound/sfz_text.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Through the file, so that includes, defines and the limits take part; then the
    // reader over the raw bytes too, which need not be valid UTF-8 there.
    const std::string path = tarsel::testing::fuzz_file(".sfz", data, size);
    tarsel::SfzDefines defines;
    const tarsel::SfzText text = tarsel::read_sfz_text(path, defines, 0);
    if (text.error.empty()) {
        tarsel::load_sfz_text(text.text, "/nonexistent-tarsel-fuzz");
    }
    tarsel::tokenize_sfz(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
