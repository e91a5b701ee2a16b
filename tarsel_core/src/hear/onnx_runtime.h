// ONNX Runtime as the listening job uses it: the library loaded at most once per process
// from a path the scripts give, one environment per process, and the job's two inference
// sessions wrapped as the transcription's networks. Library and environment are set up
// under process-wide guards, so concurrent jobs share one of each; sessions belong to a job.
#pragma once

#include <memory>
#include <string>

#include "hear/ort_api.h"
#include "hear/transcribe.h"

namespace tarsel::hear {

struct OnnxRuntime {
    const ort::OrtApi* api = nullptr;
    ort::OrtEnv* env = nullptr;
};

// The process's function table, loading the library at `runtime` when none is loaded yet
// (a relative path is tried beside the running program first). Null, with a text saying
// what failed in `error`, when it cannot be loaded; nothing is then remembered.
const ort::OrtApi* load_onnx_runtime(const std::string& runtime, std::string& error);

// The process's one environment, created on first use (logging level 3, id "tarsel",
// telemetry events enabled). Null, with the runtime's message, on failure.
ort::OrtEnv* onnx_environment(const ort::OrtApi& api, std::string& error);

// Whether a version text "major.minor.patch" names 1.17 or later; false when unreadable.
bool onnx_version_accepted(const std::string& version);

// One inference session, released with its object.
class OnnxSession {
public:
    OnnxSession(const ort::OrtApi& api, ort::OrtSession* session) : api_(api), session_(session) {}
    ~OnnxSession();
    OnnxSession(const OnnxSession&) = delete;
    OnnxSession& operator=(const OnnxSession&) = delete;
    ort::OrtSession* get() const { return session_; }

private:
    const ort::OrtApi& api_;
    ort::OrtSession* session_;
};

// The session of `model_dir`/`file`: graph optimisation level 3, or 99 where the runtime
// refuses 3 (runtimes before 1.23 know only 0, 1, 2 and 99). Null with "{file}: {error}" in
// `error` on failure; a missing file gives "File at `{path}` does not exist".
std::unique_ptr<OnnxSession> load_model_session(const OnnxRuntime& rt, const std::string& model_dir,
                                                const std::string& file, std::string& error);

// The two sessions as the transcription's networks.
std::unique_ptr<HearingNetworks> onnx_networks(const OnnxRuntime& rt, std::unique_ptr<OnnxSession> net,
                                               std::unique_ptr<OnnxSession> heads);

}  // namespace tarsel::hear
