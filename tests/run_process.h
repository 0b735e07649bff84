// Runs a program as a child process in a folder of its own and collects what it
// printed and its exit status.

#ifndef TESTS_RUN_PROCESS_H_
#define TESTS_RUN_PROCESS_H_

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

struct ProcessResult {
  int exit_status = -1;  // -1 unless the child exited normally
  int signal = 0;        // the signal that ended the child, if one did
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path working_directory;
  std::vector<std::string> arguments;
  // A limit on the child's address space in bytes; 0 leaves it as it is.
  rlim_t address_space = 0;
  // What the child reads on standard input (else it reads an empty file).
  std::string input;
  // Where the child's standard output goes instead of being captured.
  std::string output_path;
  // A program of the machine's own (python3, sh) rather than of this build:
  // started without the cross build's emulator.
  bool host_program = false;
};

// The words that start a program of this build: empty for a native build; for
// a cross build, the emulator (TEST_LAUNCHER, its words separated by '|').
inline std::vector<std::string> LauncherWords() {
#ifdef TEST_LAUNCHER
  const std::string launcher = TEST_LAUNCHER;
#else
  const std::string launcher;
#endif
  std::vector<std::string> words;
  for (std::size_t start = 0; start < launcher.size();) {
    const std::size_t end = std::min(launcher.find('|', start), launcher.size());
    if (end > start) words.push_back(launcher.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

inline ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  const std::filesystem::path capture =
      std::filesystem::temp_directory_path() / ("run_process_" + std::to_string(getpid()));
  const std::string out_path = capture.string() + ".out", err_path = capture.string() + ".err";
  const std::string in_path = capture.string() + ".in";
  std::ofstream(in_path, std::ios::binary) << options.input;

  const pid_t child = fork();
  if (child == 0) {
    const int out = options.output_path.empty() ? open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                                : open(options.output_path.c_str(), O_WRONLY);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open(in_path.c_str(), O_RDONLY);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    if (options.address_space != 0) {
      const rlimit limit{options.address_space, options.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    std::vector<std::string> words = options.host_program ? std::vector<std::string>() : LauncherWords();
    words.push_back(program);
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }

  ProcessResult result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  std::filesystem::remove(in_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "polyfit_XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

#endif  // TESTS_RUN_PROCESS_H_
