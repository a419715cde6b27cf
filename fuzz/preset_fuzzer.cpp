// Any bytes as the content of "preset.json": the loader must either throw
// one of the JSON library's errors or produce a record that survives a save
// and a second load unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "encoder_config.h"
#include "preset_file.h"

namespace {

using pellnor::EncoderConfig;

// What a save keeps of a record: the flag as 0 or 1, each text up to its
// first zero byte.
EncoderConfig asSaved(EncoderConfig config) {
    for (const pellnor::Field& field : pellnor::kFields) {
        if (field.kind == pellnor::FieldKind::Flag)
            pellnor::setFieldNumber(config, field, pellnor::fieldNumber(config, field) != 0);
        if (field.kind == pellnor::FieldKind::Text)
            pellnor::setFieldText(config, field, std::string(pellnor::fieldText(config, field)));
    }
    return config;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "preset_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static EncoderConfig loaded;
    static EncoderConfig reloaded;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The UTF-8 scanner behind a component's texts walks any bytes to
    // their end, never past it.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t sequence = pellnor::utf8SequenceAt(text, at);
        if (sequence > text.size() - at)
            finding("a UTF-8 sequence ran past the end of its text");
        at += sequence == 0 ? 1 : sequence;
    }
    try {
        loaded = pellnor::parsePreset(text);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    try {
        reloaded = pellnor::parsePreset(pellnor::dumpPreset(loaded));
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        finding("a loaded record failed to save and load again");
    }
    const EncoderConfig expected = asSaved(loaded);
    if (std::memcmp(&expected, &reloaded, sizeof(EncoderConfig)) != 0)
        finding("a loaded record changed on its way through the file");
    return 0;
}
