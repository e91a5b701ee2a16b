// Loading ONNX Runtime, its environment, sessions and runs on 32-bit float tensors.
#include "hear/onnx_runtime.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "os/files.h"
#include "os/library.h"

namespace tarsel::hear {
namespace {

using namespace ort;

std::mutex runtime_mutex;
// Each pointer is read without its mutex on the fast path; the mutex only serialises the first
// load, and the release store publishes a value only after it is fully set up.
std::atomic<const OrtApi*> loaded_api{nullptr};
std::mutex env_mutex;
std::atomic<OrtEnv*> process_env{nullptr};

// True, with the runtime's message in `error`, when `status` reports a failure (released here).
bool failed(const OrtApi& api, OrtStatus* status, std::string& error) {
    // A null status is the runtime's success; failures are released here, so callers never release
    // them.
    if (status == nullptr) {
        return false;
    }
    const char* text = api.GetErrorMessage(status);
    error = text != nullptr ? text : "";
    api.ReleaseStatus(status);
    return true;
}

// The table is what we declared when a status made with a code and a text gives both back.
bool table_answers(const OrtApi& api) {
    static const char probe[] = "tarsel table check";
    // The probe calls the entries at indices 0, 1, 2 and 93 and checks that the code and text come
    // back unchanged.
    OrtStatus* status = api.CreateStatus(error_invalid_argument, probe);
    if (status == nullptr) {
        return false;
    }
    const bool right = api.GetErrorCode(status) == error_invalid_argument && api.GetErrorMessage(status) != nullptr &&
                       std::strcmp(api.GetErrorMessage(status), probe) == 0;
    api.ReleaseStatus(status);
    return right;
}

// An absolute path: on Windows one from a drive letter ("C:/", "C:\"), a share ("//server",
// "\\server") or the current drive's root.
bool absolute_path(const std::string& path) {
#ifdef _WIN32
    // "C:/x" and "C:\x" count as absolute; a drive-relative "C:x" falls through and, starting with
    // a letter, does not.
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '/' || path[2] == '\\')) {
        return true;
    }
    return !path.empty() && (path.front() == '/' || path.front() == '\\');
#else
    return !path.empty() && path.front() == '/';
#endif
}

// An absolute path is used as given. A relative one is used beside the program's folder when
// anything of that name exists there; otherwise it is returned unchanged for os::Library::open to
// resolve.
std::string library_path(const std::string& runtime) {
    if (absolute_path(runtime)) {
        return runtime;
    }
    const std::string folder = os::program_folder();
    if (!folder.empty()) {
        const std::string beside = os::join_path(folder, runtime);
        if (os::path_kind(beside) != os::PathKind::missing) {
            return beside;
        }
    }
    return runtime;
}

}  // namespace

// "1.17.0" gives major 1 and minor 17 and is accepted, "1.16.3" is refused, "2.0" is accepted; "1"
// (no dot) and "v1.17" are refused. Anything after the minor number is ignored.
bool onnx_version_accepted(const std::string& version) {
    unsigned long major = 0;
    unsigned long minor = 0;
    std::size_t at = 0;
    auto number = [&](unsigned long& out) {
        const std::size_t from = at;
        // At most 9 digits are taken per number, which fits any unsigned long; in "1234567890.1"
        // major stops at its ninth digit, the next character is not '.', and the version is
        // refused.
        while (at < version.size() && version[at] >= '0' && version[at] <= '9' && at - from < 9) {
            out = out * 10 + static_cast<unsigned long>(version[at] - '0');
            ++at;
        }
        return at > from;
    };
    if (!number(major) || at >= version.size() || version[at] != '.') {
        return false;
    }
    ++at;
    if (!number(minor)) {
        return false;
    }
    return major > 1 || (major == 1 && minor >= 17);
}

const OrtApi* load_onnx_runtime(const std::string& runtime, std::string& error) {
    // The same double check as onnx_environment: a quick read, then a second read under the lock
    // so two threads loading at once load once.
    if (const OrtApi* api = loaded_api.load(std::memory_order_acquire)) {
        return api;
    }
    std::lock_guard lock(runtime_mutex);
    if (const OrtApi* api = loaded_api.load(std::memory_order_acquire)) {
        return api;
    }
    const std::string path = library_path(runtime);
    std::string load_error;
    std::unique_ptr<os::Library> library = os::Library::open(path, &load_error);
    if (!library) {
        error = "cannot load " + path + ": " + load_error;
        return nullptr;
    }
    auto get_base = reinterpret_cast<GetApiBaseFn>(library->symbol("OrtGetApiBase"));
    if (get_base == nullptr) {
        error = path + " does not export OrtGetApiBase";
        return nullptr;
    }
    const OrtApiBase* base = get_base();
    // A null base or version function leaves the text empty, which onnx_version_accepted refuses.
    const char* version_text = base != nullptr && base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
    const std::string version = version_text != nullptr ? version_text : "";
    if (!onnx_version_accepted(version)) {
        error = "version " + (version.empty() ? std::string("(unreadable)") : version) + " is older than 1.17 or unreadable";
        return nullptr;
    }
    // The table asked for is version 17, the layout declared in ort_api.h.
    const OrtApi* api = base->GetApi(api_version);
    if (api == nullptr) {
        error = "version " + version + " gives no API version 17";
        return nullptr;
    }
    if (!table_answers(*api)) {
        error = "version " + version + " has a function table of another layout";
        return nullptr;
    }
    library->keep();
    // loaded_api is stored only after every check has passed; after any failure nothing is stored,
    // so a later call tries again.
    loaded_api.store(api, std::memory_order_release);
    return api;
}

OrtEnv* onnx_environment(const OrtApi& api, std::string& error) {
    if (OrtEnv* env = process_env.load(std::memory_order_acquire)) {
        return env;
    }
    std::lock_guard lock(env_mutex);
    if (OrtEnv* env = process_env.load(std::memory_order_acquire)) {
        return env;
    }
    OrtEnv* env = nullptr;
    if (failed(api, api.CreateEnv(logging_level_error, "tarsel", &env), error)) {
        return nullptr;
    }
    // When telemetry cannot be enabled, the new environment is released, so no half-set
    // environment is ever stored.
    if (failed(api, api.EnableTelemetryEvents(env), error)) {
        api.ReleaseEnv(env);
        return nullptr;
    }
    process_env.store(env, std::memory_order_release);
    return env;
}

OnnxSession::~OnnxSession() { api_.ReleaseSession(session_); }

std::unique_ptr<OnnxSession> load_model_session(const OnnxRuntime& rt, const std::string& model_dir,
                                                const std::string& file, std::string& error) {
    const OrtApi& api = *rt.api;
    const std::string path = os::join_path(model_dir, file);
    auto fail = [&](const std::string& text) {
        error = file + ": " + text;
        return nullptr;
    };
    // A missing file gets its own text before the runtime is asked.
    if (os::path_kind(path) == os::PathKind::missing) {
        return fail("File at `" + path + "` does not exist");
    }
    OrtSessionOptions* options = nullptr;
    std::string text;
    if (failed(api, api.CreateSessionOptions(&options), text)) {
        return fail(text);
    }
    // The second call runs only when level 3 is refused; `text` then holds the message of the
    // refusal of 99.
    if (failed(api, api.SetSessionGraphOptimizationLevel(options, 3), text) &&
        failed(api, api.SetSessionGraphOptimizationLevel(options, 99), text)) {
        api.ReleaseSessionOptions(options);
        return fail(text);
    }
    OrtSession* session = nullptr;
#ifdef _WIN32
    // The runtime takes the path as UTF-16.
    const std::filesystem::path model_path(std::u8string(path.begin(), path.end()));
#else
    const std::string& model_path = path;
#endif
    const bool refused = failed(api, api.CreateSession(rt.env, model_path.c_str(), options, &session), text);
    // The options are released on both outcomes, before `refused` is checked.
    api.ReleaseSessionOptions(options);
    if (refused) {
        return fail(text);
    }
    return std::make_unique<OnnxSession>(api, session);
}

namespace {

// Owns the runtime values it lists and releases each non-null one when destroyed; `api` must be
// set before any entry becomes non-null.
struct Values {
    const OrtApi* api;
    std::vector<OrtValue*> values;
    ~Values() {
        for (OrtValue* v : values) {
            if (v != nullptr) {
                api->ReleaseValue(v);
            }
        }
    }
};

class OnnxNetworks final : public HearingNetworks {
public:
    OnnxNetworks(const OnnxRuntime& rt, std::unique_ptr<OnnxSession> net, std::unique_ptr<OnnxSession> heads)
        : api_(*rt.api), net_(std::move(net)), heads_(std::move(heads)) {}
    ~OnnxNetworks() override {
        if (memory_ != nullptr) {
            api_.ReleaseMemoryInfo(memory_);
        }
    }

    std::optional<std::string> run_net(std::vector<float>& mel, NetOutputs& out) override {
        const std::int64_t shape[] = {1, 691, 229, 6};
        // The outputs are shared into out.hold because out.s and out.ctx point into the runtime's
        // output tensors; releasing them here would leave those pointers dangling.
        auto values = std::make_shared<Values>();
        if (auto error = run(*net_, "mel", mel, shape, 4, {"S", "ctx"}, *values)) {
            return error;
        }
        if (auto error = floats(values->values[0], "S", out.s, out.s_len)) {
            return error;
        }
        if (auto error = floats(values->values[1], "ctx", out.ctx, out.ctx_len)) {
            return error;
        }
        out.hold = values;
        return std::nullopt;
    }

    HeadsOutput run_heads(std::vector<float>& feat, std::size_t z) override {
        const std::int64_t shape[] = {static_cast<std::int64_t>(z), 768};
        HeadsOutput out;
        Values values;
        if ((out.error = run(*heads_, "feat", feat, shape, 2, {"velocity", "of"}, values))) {
            return out;
        }
        const float* data = nullptr;
        std::size_t len = 0;
        if ((out.error = floats(values.values[0], "velocity", data, len))) {
            return out;
        }
        // The outputs are copied, capped at z rows of their widths, so the local values can be
        // released at return; a shorter output gives a shorter vector.
        out.velocity.assign(data, data + std::min(len, z * velocity_width));
        if ((out.error = floats(values.values[1], "of", data, len))) {
            return out;
        }
        out.of.assign(data, data + std::min(len, z * of_width));
        return out;
    }

private:
    std::optional<std::string> run(OnnxSession& session, const char* input, std::vector<float>& data,
                                   const std::int64_t* shape, std::size_t rank, std::vector<const char*> outputs,
                                   Values& values) {
        std::string error;
        // The CPU memory description is made on the first run and reused; after a failure it is
        // reset to null so the next run tries again.
        if (memory_ == nullptr && failed(api_, api_.CreateCpuMemoryInfo(arena_allocator, mem_type_default, &memory_), error)) {
            memory_ = nullptr;
            return error;
        }
        OrtValue* tensor = nullptr;
        // The tensor is made over `data`'s own buffer, with its size given in bytes (4 per float);
        // the shape must describe that many values.
        if (failed(api_, api_.CreateTensorWithDataAsOrtValue(memory_, data.data(), data.size() * sizeof(float), shape,
                                                              rank, element_float, &tensor),
                   error)) {
            return error;
        }
        // The input tensor is released when `run` returns, on every path.
        Values inputs{&api_, {tensor}};
        values.api = &api_;
        // Every output starts null so that, after a failed Run, the caller's Values releases only
        // what the runtime filled.
        values.values.assign(outputs.size(), nullptr);
        const OrtValue* const in[] = {tensor};
        if (failed(api_,
                   api_.Run(session.get(), nullptr, &input, in, 1, outputs.data(), outputs.size(), values.values.data()),
                   error)) {
            return error;
        }
        return std::nullopt;
    }

    // The output `name` as 32-bit floats.
    std::optional<std::string> floats(OrtValue* value, const char* name, const float*& data, std::size_t& len) {
        // `data` points into the tensor's own buffer and stays valid only while `value` lives;
        // `count` is the shape's element count.
        std::string error;
        if (value == nullptr) {
            return std::string("output ") + name + " is missing";
        }
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (failed(api_, api_.GetTensorTypeAndShape(value, &info), error)) {
            return error;
        }
        int type = 0;
        std::size_t count = 0;
        const bool bad = failed(api_, api_.GetTensorElementType(info, &type), error) ||
                         failed(api_, api_.GetTensorShapeElementCount(info, &count), error);
        // The shape information is released before `bad` is checked, so neither outcome keeps it.
        api_.ReleaseTensorTypeAndShapeInfo(info);
        if (bad) {
            return error;
        }
        if (type != element_float) {
            return std::string("output ") + name + " is not a tensor of 32-bit floats";
        }
        void* raw = nullptr;
        if (failed(api_, api_.GetTensorMutableData(value, &raw), error)) {
            return error;
        }
        data = static_cast<const float*>(raw);
        len = count;
        return std::nullopt;
    }

    const OrtApi& api_;
    std::unique_ptr<OnnxSession> net_;
    std::unique_ptr<OnnxSession> heads_;
    OrtMemoryInfo* memory_ = nullptr;
};

}  // namespace

std::unique_ptr<HearingNetworks> onnx_networks(const OnnxRuntime& rt, std::unique_ptr<OnnxSession> net,
                                               std::unique_ptr<OnnxSession> heads) {
    return std::make_unique<OnnxNetworks>(rt, std::move(net), std::move(heads));
}

}  // namespace tarsel::hear
