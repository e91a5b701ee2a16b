/*
 * Reads score bytes as plain MusicXML unless they begin with the ZIP signature "PK". In that case
 * the archive's container entry names the score document, and a search by file name is the
 * fallback. Every failure at the archive level collapses into the not-a-score result, and the
 * chosen document goes to parse_musicxml, whose own errors pass through.
 */
#include "score/read_score.h"

#include <string>
#include <string_view>
#include <vector>

#include "score/zip_archive.h"

namespace tarsel {
namespace {

ScoreResult not_score() {
    ScoreResult r;
    r.error = kErrNotScore;
    return r;
}

// The first entry outside META-INF whose name ends in ".xml" or ".musicxml". Opening any
// entry on the way must succeed.
enum class Pick { found, none, broken };
Pick fallback_entry(const ZipArchive& zip, std::string& name) {
    for (std::size_t i = 0; i < zip.size(); ++i) {
        if (!zip.open_entry(i)) return Pick::broken;
        const std::string& n = zip.entry(i).name;
        // Any name beginning with "META-INF" is skipped, whether or not a slash follows it.
        if (n.size() >= 8 && n.starts_with("META-INF")) continue;
        if ((n.size() >= 4 && n.ends_with(".xml")) || (n.size() >= 9 && n.ends_with(".musicxml"))) {
            name = n;
            return Pick::found;
        }
    }
    return Pick::none;
}

}  // namespace

ScoreResult read_score(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != 'K') return parse_musicxml(bytes);
    ZipArchive zip;
    if (!zip.open(bytes)) return not_score();

    std::string name;
    bool have_name = false;
    std::size_t container = 0;
    // A container entry that is missing or fails to open falls through to the name search. One
    // that opens but cannot then be read as text rejects the file.
    if (zip.find("META-INF/container.xml", container) && zip.open_entry(container)) {
        std::string text;
        if (!zip.read_text(container, text)) return not_score();
        constexpr std::string_view key = "full-path=\"";
        const std::size_t at = text.find(key);
        // Only the first full-path attribute counts. With none, or with an empty value such as
        // full-path="", the fallback search runs. A value whose closing quote is missing rejects
        // the file.
        if (at != std::string::npos) {
            const std::size_t from = at + key.size();
            const std::size_t close = text.find('"', from);
            if (close == std::string::npos) return not_score();
            if (close > from) {
                name = text.substr(from, close - from);
                have_name = true;
            }
        }
    }
    if (!have_name) {
        const Pick pick = fallback_entry(zip, name);
        if (pick != Pick::found) return not_score();
    }
    std::size_t index = 0;
    std::vector<std::uint8_t> document;
    if (!zip.find(name, index) || !zip.read(index, document)) return not_score();
    return parse_musicxml(document);
}

}  // namespace tarsel
