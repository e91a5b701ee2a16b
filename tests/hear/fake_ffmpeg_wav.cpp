// A stand-in for FFmpeg in the Windows listening tests (there is no Windows FFmpeg here).
// Called with exactly the listening job's decoding arguments, it writes the bytes of its input
// file to standard output unchanged: the input is a WAV stream the real FFmpeg made on the
// build machine with those same arguments. Any other argument list is refused on standard
// error with exit status 1, so a mangled command line (quoting, wide characters) fails the
// test; an input that cannot be opened is reported as FFmpeg reports it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 1u, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

void put(HANDLE to, const std::string& text) {
    DWORD written = 0;
    WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const std::string& text) {
    put(GetStdHandle(STD_ERROR_HANDLE), text + "\n");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The job's arguments; the input path (index 6 with the program at 0) may be anything.
    static const wchar_t* const expected[] = {L"-hide_banner", L"-loglevel", L"error", L"-nostdin", L"-i",
                                              nullptr,         L"-vn",       L"-ac",   L"1",        L"-ar",
                                              L"44100",        L"-c:a",      L"pcm_s16le",        L"-f",
                                              L"wav",          L"pipe:1"};
    constexpr int count = sizeof expected / sizeof expected[0];
    std::string got;
    for (int i = 1; i < argc; ++i) {
        got += " [" + utf8(argv[i]) + "]";
    }
    if (argc != count + 1) {
        return fail("fake ffmpeg: " + std::to_string(argc - 1) + " arguments, not " + std::to_string(count) + ":" + got);
    }
    for (int i = 0; i < count; ++i) {
        if (expected[i] != nullptr && std::wstring(argv[i + 1]) != expected[i]) {
            return fail("fake ffmpeg: argument " + std::to_string(i + 1) + " is wrong:" + got);
        }
    }
    const wchar_t* input = argv[6];
    HANDLE in = CreateFileW(input, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return fail(utf8(input) + ": No such file or directory");
    }
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[65536];
    for (;;) {
        DWORD got_bytes = 0;
        if (!ReadFile(in, buffer, sizeof buffer, &got_bytes, nullptr)) {
            CloseHandle(in);
            return fail("fake ffmpeg: cannot read " + utf8(input));
        }
        if (got_bytes == 0) {
            break;
        }
        for (DWORD done = 0; done < got_bytes;) {
            DWORD written = 0;
            if (!WriteFile(out, buffer + done, got_bytes - done, &written, nullptr)) {
                CloseHandle(in);
                return fail("fake ffmpeg: cannot write standard output");
            }
            done += written;
        }
    }
    CloseHandle(in);
    return 0;
}
