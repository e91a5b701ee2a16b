// Our declarations of the part of ONNX Runtime's C interface that the listening job calls:
// the API base the library exports and the function table it hands out, entries in the
// runtime's published order (unused entries kept as placeholders). Written from the
// interface's published facts; table versions 17 and later share this prefix.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarsel::hear::ort {

// Opaque runtime types, handled only through pointers.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;

inline constexpr int error_invalid_argument = 2;  // OrtErrorCode ORT_INVALID_ARGUMENT
inline constexpr int logging_level_error = 3;
inline constexpr int element_float = 1;           // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
inline constexpr int arena_allocator = 1;         // OrtArenaAllocator
inline constexpr int mem_type_default = 0;        // OrtMemTypeDefault
// Passed to OrtApiBase::GetApi; load_onnx_runtime refuses a library that returns no table for it.
inline constexpr std::uint32_t api_version = 17;

using Status = OrtStatus*;
using Unused = void (*)();
// Model paths are wide-character text on Windows, bytes elsewhere.
#ifdef _WIN32
using PathChar = wchar_t;
#else
using PathChar = char;
#endif

// Every entry is one function pointer, so an entry's index times sizeof(void*) is its byte offset.
// Each placeholder array spans its named range inclusively: unused_24_to_48 holds 48 - 24 + 1 = 25
// entries. Only the functions the job calls have signatures.
struct OrtApi {
    Status (*CreateStatus)(int code, const char* message);                          // 0
    int (*GetErrorCode)(const OrtStatus* status);                                  // 1
    const char* (*GetErrorMessage)(const OrtStatus* status);                       // 2
    Status (*CreateEnv)(int logging_level, const char* log_id, OrtEnv** out);      // 3
    Unused CreateEnvWithCustomLogger;                                              // 4
    Status (*EnableTelemetryEvents)(const OrtEnv* env);                            // 5
    Unused DisableTelemetryEvents;                                                 // 6
    // The path type follows PathChar, so load_model_session passes wide text on Windows and bytes
    // elsewhere.
    Status (*CreateSession)(const OrtEnv* env, const PathChar* model_path, const OrtSessionOptions* options,
                            OrtSession** out);                                     // 7
    Unused CreateSessionFromArray;                                                 // 8
    // Input and output names are parallel arrays of input_count and output_count entries; the
    // runtime fills `outputs`, which the caller releases with ReleaseValue.
    Status (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                  const OrtValue* const* inputs, std::size_t input_count, const char* const* output_names,
                  std::size_t output_count, OrtValue** outputs);                   // 9
    Status (*CreateSessionOptions)(OrtSessionOptions** out);                       // 10
    Unused unused_11_to_22[12];  // SetOptimizedModelFilePath .. SetSessionLogSeverityLevel
    Status (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, int level);  // 23
    Unused unused_24_to_48[25];  // SetIntraOpNumThreads .. CreateTensorAsOrtValue
    // data_bytes is a byte count, not an element count; `shape` holds shape_len dimensions.
    Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* data, std::size_t data_bytes,
                                             const std::int64_t* shape, std::size_t shape_len, int element_type,
                                             OrtValue** out);                      // 49
    Unused IsTensor;                                                               // 50
    Status (*GetTensorMutableData)(OrtValue* value, void** out);                   // 51
    Unused unused_52_to_59[8];  // FillStringTensor .. SetDimensions
    Status (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, int* out);  // 60
    Unused unused_61_to_63[3];  // GetDimensionsCount, GetDimensions, GetSymbolicDimensions
    Status (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out);  // 64
    Status (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);        // 65
    Unused unused_66_to_68[3];  // GetTypeInfo, GetValueType, CreateMemoryInfo
    Status (*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo** out);  // 69
    Unused unused_70_to_91[22];  // CompareMemoryInfo .. KernelContext_GetOutput
    // The release entries return nothing, unlike the entries above, which report through a status.
    void (*ReleaseEnv)(OrtEnv* env);                                               // 92
    void (*ReleaseStatus)(OrtStatus* status);                                      // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* info);                                // 94
    void (*ReleaseSession)(OrtSession* session);                                   // 95
    void (*ReleaseValue)(OrtValue* value);                                         // 96
    Unused ReleaseRunOptions;                                                      // 97
    Unused ReleaseTypeInfo;                                                        // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* info);        // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions* options);                     // 100
};

// Every placeholder run lies before one of these asserted entries, so a wrong count anywhere moves
// an asserted offset and stops the build.
static_assert(offsetof(OrtApi, SetSessionGraphOptimizationLevel) == 23 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*), "last entry used");

// The two entries the library's exported OrtGetApiBase hands back, in this order: the table
// getter, then the version text.
struct OrtApiBase {
    const OrtApi* (*GetApi)(std::uint32_t version);
    const char* (*GetVersionString)();
};

using GetApiBaseFn = const OrtApiBase* (*)();

}  // namespace tarsel::hear::ort
