#include "prompt.h"

#include "files.h"
#include "quv/secret_source.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace quv_sign {
namespace {

#if defined(_WIN32)

// The console's input with its echo off while one answer is read.
bool askTerminal(const std::string& text, std::string& answer, std::string& error) {
    HANDLE in = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        error = "there is no console to ask at";
        return false;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(in, &mode) != 0;
    if (console) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::cerr << text << std::flush;
    answer.clear();
    answer.reserve(1024);
    bool ok = true;
    for (;;) {
        char c = 0;
        DWORD n = 0;
        if (!ReadFile(in, &c, 1, &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0 || c == '\n') break;
        if (c != '\r') answer.push_back(c);
    }
    if (console) SetConsoleMode(in, mode);
    CloseHandle(in);
    std::cerr << std::endl;
    if (!ok) error = "cannot read from the console";
    return ok;
}

// A console, not merely a character device: _isatty is true for NUL too.
bool terminalInput() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

#else

// The terminal's settings while its echo is off, restored by a signal that
// ends the process during the question.
int promptFd = -1;
struct termios savedSettings {};
volatile std::sig_atomic_t echoOff = 0;

extern "C" void restoreAndRaise(int signal) {
    if (echoOff) ::tcsetattr(promptFd, TCSAFLUSH, &savedSettings);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One line from the terminal `fd`, as any descriptor source is read.
bool readLine(int fd, std::string& answer, std::string& error) {
    namespace source = quv::secret_source;
    SecretString line;
    const source::Outcome outcome =
        source::read({source::Kind::Descriptor, {}, fd, false}, 64 * 1024, line);
    if (outcome.status != source::Status::Ok) {
        error = outcome.status == source::Status::TooLong
                    ? "the answer is longer than 64 KiB"
                    : "cannot read from the terminal (" + std::string(std::strerror(outcome.error)) + ")";
        return false;
    }
    answer.swap(line.value());
    return true;
}

// The controlling terminal with its echo off while one answer is read.
bool askTerminal(const std::string& text, std::string& answer, std::string& error) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "there is no terminal to ask at (" + std::string(std::strerror(errno)) +
                "); give the source as file:PATH, env:NAME or fd:N";
        return false;
    }
    struct termios quiet {};
    const bool terminal = ::tcgetattr(fd, &savedSettings) == 0;
    void (*oldInt)(int) = SIG_DFL;
    void (*oldTerm)(int) = SIG_DFL;
    if (terminal) {
        promptFd = fd;
        quiet = savedSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        oldInt = std::signal(SIGINT, restoreAndRaise);
        oldTerm = std::signal(SIGTERM, restoreAndRaise);
        echoOff = 1;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    const bool shown = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool ok = shown && readLine(fd, answer, error);
    if (terminal) {
        ::tcsetattr(fd, TCSAFLUSH, &savedSettings);
        echoOff = 0;
        std::signal(SIGINT, oldInt);
        std::signal(SIGTERM, oldTerm);
        promptFd = -1;
    }
    ::close(fd);
    if (!shown) error = "cannot write to the terminal";
    return ok;
}

bool terminalInput() { return ::isatty(0) == 1; }

#endif

}  // namespace

bool isSourceName(const std::string& source) {
    return source == "prompt" || source == "stdin" || isSecretSource(source);
}

bool canPrompt() { return terminalInput(); }

SecretStatus obtainSecret(const std::string& source, const Question& question, SecretString& out,
                          std::string& error) {
    const bool standardInput = source == "-" || source == "stdin";
    if (source != "prompt" && !(standardInput && canPrompt())) {
        if (!isSourceName(source)) {
            error = "a secret source is one of " + std::string(kSourceForms) +
                    "; a pass phrase or PIN is never taken from the command line";
            return SecretStatus::BadSource;
        }
        return readSecret(standardInput ? "-" : source, out, error);
    }
    if (!askTerminal("Enter " + question.what + ": ", out.value(), error)) return SecretStatus::Unreadable;
    if (!question.confirm) return SecretStatus::Ok;
    SecretString again;
    if (!askTerminal("Verifying - enter " + question.what + " again: ", again.value(), error)) {
        out.assign("", 0);
        return SecretStatus::Unreadable;
    }
    if (again.value() != out.value()) {
        out.assign("", 0);
        error = "the two entries differ; nothing was written";
        return SecretStatus::BadSource;
    }
    return SecretStatus::Ok;
}

bool pemKeyIsEncrypted(const std::string& path) {
    if (path == "-") return false;  // standard input is not read for a look
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (readFile(path, 1u << 20, bytes, error) != ReadStatus::Ok) return false;
    std::string text(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    const bool encrypted = text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
                           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    SecretString wipe;
    wipe.value() = std::move(text);  // an unencrypted key's bytes are wiped with it
    return encrypted;
}

std::string unusablePassphrase(const std::string& secret) {
    if (secret == "NOTSET") {
        return "the signing library reads the pass phrase \"NOTSET\" as no pass phrase at all";
    }
    if (secret.find(' ') != std::string::npos) {
        return "the signing library takes no pass phrase with a blank in it";
    }
    return {};
}

}  // namespace quv_sign
