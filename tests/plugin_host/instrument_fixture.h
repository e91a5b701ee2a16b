// Shared by the host's tests: the test instrument bundle, its call log caught in a private
// file, and opening one of its variants with the instrument's lines caught.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.h"
#include "env_variable.h"
#include "instrument.h"
#include "test_instrument.h"

namespace tarsel::host::testing {

inline std::string instrument_bundle() { return TARSEL_TEST_INSTRUMENT_BUNDLE; }

inline vst3::Uid kind_uid(test_instrument::Kind kind) { return parse_class_id(test_instrument::kind_hex(kind)); }

// Points the test instrument's call log at a fresh file for the life of the object.
class CallLog {
public:
    CallLog() {
        // A name of this process's own: the object's address tells logs alive at once apart.
        const auto name = "tarsel_ti_log_" + std::to_string(test_support::this_process_id()) + "_" +
                          std::to_string(reinterpret_cast<std::uintptr_t>(this));
        path_ = (std::filesystem::temp_directory_path() / name).string();
        std::ofstream(path_, std::ios::trunc);
        test_support::set_env(test_instrument::kLogVariable, path_.c_str());
    }
    ~CallLog() {
        test_support::set_env(test_instrument::kLogVariable, nullptr);
        std::remove(path_.c_str());
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The lines that start with `prefix`, in order.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    void clear() const { std::ofstream(path_, std::ios::trunc); }

private:
    std::string path_;
};

// An opened variant with its information, restart and statistics lines caught.
struct Opened {
    std::unique_ptr<Instrument> instrument;
    std::string error;
    std::shared_ptr<std::vector<std::string>> said = std::make_shared<std::vector<std::string>>();
};

inline Opened open_kind(test_instrument::Kind kind, bool offline = false, double rate = 48000,
                        std::uint64_t block = 512) {
    Opened o;
    auto said = o.said;
    o.instrument = open_instrument(instrument_bundle(), kind_uid(kind), rate, block, offline, o.error,
                                   [said](std::string_view line) { said->emplace_back(line); });
    return o;
}

}  // namespace tarsel::host::testing
