// SPDX-License-Identifier: GPL-3.0-or-later
#include "bconsole.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "changerconfig.h"
#include "childprocess.h"
#include "loghandler.h"
#include "text.h"
#include "util.h"

int bconsole_input_timeout = 30;
int bconsole_output_timeout = 60;

namespace {

// A file name as one word of a command line: quoted when it holds a blank, a quote or a
// backslash, so that the console gets the file the configuration names.
std::string QuotedWord(const std::string& word) {
    if (word.find_first_of(" \t\n\v\f\r'\"\\") == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

long long NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How a wait for a pipe of the console ended.
enum class Readiness {
    kReady,     // the events came, or the peer has gone
    kTimedOut,  // the time ran out first
    kFailed,    // poll failed, with errno set
};

// Waits up to timeout_sec seconds for events on fd, or for its peer to have gone.
Readiness WaitReady(int fd, short events, int timeout_sec) {
    long long deadline = NowMs() + static_cast<long long>(timeout_sec) * 1000;
    for (;;) {
        long long left = deadline - NowMs();
        struct pollfd pfd = {fd, events, 0};
        int rc = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc >= 0) {
            return rc > 0 ? Readiness::kReady : Readiness::kTimedOut;
        }
        if (errno != EINTR) {
            return Readiness::kFailed;
        }
    }
}

// Waits for the input pipe to take more data; 0, or the errno value after logging it.
Errno WaitWritable(int fd) {
    Readiness ready = WaitReady(fd, POLLOUT, bconsole_input_timeout);
    if (ready == Readiness::kReady) {
        return 0;
    }
    if (ready == Readiness::kTimedOut) {
        vlog.Error("timeout waiting to send command to bconsole");
        return ETIMEDOUT;
    }
    Errno e = errno;
    vlog.Error("errno=%d waiting to send command to bconsole", e);
    return e;
}

// Writes bcmd and a line end to the console's input. The end is non-blocking and every write
// is preceded by a bounded wait, so a console that stops reading cannot hold the run forever,
// even with a command larger than the pipe holds. 0, or the errno value after logging it.
Errno SendCommand(int fd, const char* bcmd) {
    Errno rc = WaitWritable(fd);
    if (rc != 0) {
        return rc;
    }
    vlog.Debug("sending bconsole command '%s'", bcmd);
    std::string data(bcmd);
    data += "\n";
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = errno;
        if (e == EINTR) {
            continue;
        }
        if (e == EAGAIN || e == EWOULDBLOCK) {
            rc = WaitWritable(fd);
            if (rc != 0) {
                return rc;
            }
            continue;
        }
        vlog.Error("send to bconsole's stdin failed errno=%d", e);
        return e;
    }
    return 0;
}

// Reads the console's output to end of file into out. Each piece is taken as text, so a zero
// byte cuts its piece. 0 at end of file; ETIMEDOUT when the console stayed silent too long
// (neither poll nor read of a pipe fails so); else the errno value that ended the reading.
Errno ReadOutput(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        Readiness ready = WaitReady(fd, POLLIN, bconsole_output_timeout);
        if (ready == Readiness::kTimedOut) {
            return ETIMEDOUT;
        }
        if (ready == Readiness::kFailed) {
            return errno;
        }
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        buf[n] = '\0';
        out.append(buf);
    }
}

// Reaps the console, waiting at most bconsole_output_timeout seconds, its wait status in
// status: 0; ETIMEDOUT on time-out (which waitpid never gives); else the errno value of waitpid.
Errno ReapChild(ChildProcess& child, int& status) {
    long long deadline = NowMs() + static_cast<long long>(bconsole_output_timeout) * 1000;
    for (;;) {
        bool ended = false;
        Errno e = child.TryWait(ended, status);
        if (ended || e != 0) {
            return e;
        }
        if (NowMs() >= deadline) {
            return ETIMEDOUT;
        }
        // The console normally exits right after closing its output: poll briefly.
        struct timespec nap = {0, 10L * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

ConsoleResult Failed(Errno e) {
    return {ConsoleOutcome::kFailed, e};
}

// Ends a console that no longer makes progress.
ConsoleResult KillStuckConsole(ChildProcess& child, const char* msg) {
    vlog.Error("%s", msg);
    child.Kill();
    return Failed(ETIMEDOUT);
}

// Collects the console's output into output and reaps it: how the console ended, before its
// answer is checked.
ConsoleResult FinishConsole(ChildProcess& child, UniqueFd& out_fd, std::string& output) {
    Errno read_err = ReadOutput(out_fd.get(), output);
    if (read_err == ETIMEDOUT) {
        return KillStuckConsole(child, "timeout reading bconsole stdout");
    }
    if (read_err != 0) {
        // Nobody reads the rest now; let a writing console see that instead of blocking.
        out_fd.reset();
    }
    int status = 0;
    Errno wait_err = ReapChild(child, status);
    if (wait_err == ETIMEDOUT) {
        return KillStuckConsole(child, "timeout waiting for bconsole to exit");
    }
    if (wait_err != 0) {
        vlog.Error("errno=%d waiting for bconsole to exit", wait_err);
        return Failed(wait_err);
    }
    if (WIFSIGNALED(status)) {
        vlog.Error("abnormal exit of bconsole process");
        return {ConsoleOutcome::kKilled, 0};
    }
    if (WEXITSTATUS(status) != 0) {
        vlog.Error("bconsole: exited with rc=%d", WEXITSTATUS(status));
        return {ConsoleOutcome::kExited, WEXITSTATUS(status)};
    }
    vlog.Debug("bconsole: bconsole terminated normally");
    if (read_err != 0) {
        vlog.Error("errno=%d reading bconsole stdout", read_err);
        return Failed(read_err);
    }
    return {};
}

// One pipe for the console's standard output and standard error, so that what it says about a
// failure reaches the log: a follow-up in the background has /dev/null as its own standard
// error. 0, or the errno value when the pipe cannot be made.
Errno MakeOutputPipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    read_end.reset(fds[0]);
    // Kept above 2: ChildProcess takes a descriptor equal to the stream's own number as
    // "inherited".
    write_end.reset(fcntl(fds[1], F_DUPFD_CLOEXEC, 3));
    Errno e = write_end.valid() ? 0 : errno;
    close(fds[1]);
    return e;
}

// Starts the console with its input on a pipe and its standard output and standard error on
// out_fd: 0, or the errno value.
Errno StartConsole(const std::string& cmdline, UniqueFd& out_fd, ChildProcess& child) {
    UniqueFd out_write;
    Errno e = MakeOutputPipe(out_fd, out_write);
    if (e != 0) {
        return e;
    }
    // Only the console keeps the write end (out_write closes on return), or the reading of
    // out_fd would never see its end.
    ChildStream out = ChildStream::Fd(out_write.get());
    return ChildProcess::Start(cmdline.c_str(), {ChildStream::Pipe(), out, out}, child);
}

// Starts the console by its command line, sends bcmd and collects what it says into output: how
// the console ended.
ConsoleResult RunConsole(const std::string& cmdline, const char* bcmd, std::string& output) {
    vlog.Debug("running '%s'", cmdline.c_str());
    UniqueFd out_fd;
    ChildProcess child;
    Errno e = StartConsole(cmdline, out_fd, child);
    if (e != 0) {
        vlog.Error("bconsole run failed errno=%d", e);
        return Failed(e);
    }
    UniqueFd in_fd = child.TakePipe(0);
    Errno rc = SendCommand(in_fd.get(), bcmd);
    // End of input tells the console to finish.
    in_fd.reset();
    if (rc == ETIMEDOUT) {
        // A console that has not read for that long is stuck; it would not see the end either.
        child.Kill();
        return Failed(rc);
    }
    ConsoleResult finished = FinishConsole(child, out_fd, output);
    // A console that died before it read its input fails the write with EPIPE; reaped, it
    // is reported as it is when it dies after the write, by how it ended.
    if (rc != 0 && finished.ok())
        return Failed(rc);
    return finished;
}

bool StartsWith(const std::string& line, const char* head) {
    return line.compare(0, strlen(head), head) == 0;
}

bool EndsWith(const std::string& line, const char* tail) {
    size_t n = strlen(tail);
    return line.size() >= n && line.compare(line.size() - n, n, tail) == 0;
}

std::string FirstLine(const char* text) {
    const char* lf = strchr(text, '\n');
    return lf == nullptr ? std::string(text) : std::string(text, lf);
}

}  // namespace

std::string BconsoleCommandLine(const TrovadexConfig& conf) {
    std::string line = conf.bconsole;
    if (!conf.bconsole_config.empty()) {
        line += " -c ";
        line += QuotedWord(conf.bconsole_config);
    }
    // No -n: Bareos' console has no such option and refuses to start with it, and Bacula's
    // only uses it to keep its line editor off a terminal, which a pipe never is.
    line += " -u 30";
    return line;
}

bool UpdateSlotsCarriedOut(const std::string& output) {
    for (const std::string& line : Lines(output)) {
        if (StartsWith(line, "Catalog record for Volume \"") ||
            StartsWith(line, "No VolName for Slot=") ||
            (StartsWith(line, "Volume \"") &&
             line.find("\" not found in catalog.") != std::string::npos))
            return true;
    }
    return false;
}

bool LabelBarcodesCarriedOut(const std::string& output) {
    bool created = false;
    for (const std::string& line : Lines(output)) {
        if (StartsWith(line, "Label command failed for Volume "))
            return false;
        created |= StartsWith(line, "Catalog record for Volume \"") &&
                   EndsWith(line, "successfully created.");
    }
    return created;
}

ConsoleResult RunBconsoleCommand(const TrovadexConfig& conf, const char* bcmd,
                                 BconsoleAnswerCheck check, std::string* output) {
    if (conf.bconsole.empty()) {
        return {};
    }
    std::string said;
    ConsoleResult result = RunConsole(BconsoleCommandLine(conf), bcmd, said);
    if (result.ok() && check != nullptr && !check(said)) {
        vlog.Error("bconsole: the director did not carry out '%s'", FirstLine(bcmd).c_str());
        result = {ConsoleOutcome::kRefused, 0};
    }
    if (result.ok()) {
        vlog.Debug("bconsole output:\n%s", said.c_str());
    } else if (!said.empty()) {
        vlog.Error("bconsole output:\n%s", said.c_str());
    }
    if (output != nullptr) {
        *output = said;
    }
    return result;
}

std::string UpdateSlotsCommand(const std::string& storage) {
    std::string cmd;
    Format(cmd, "update slots storage=\"%s\" drive=\"0\"", storage.c_str());
    return cmd;
}

std::string LabelBarcodesCommand(const std::string& storage, const std::string& pool) {
    // The drive is named, as in "update slots": without it Bareos asks for one with a menu that
    // takes no "yes", and Bacula asks for one too. Then the only question is whether to label
    // the volumes listed.
    std::string cmd;
    Format(cmd, "label storage=\"%s\" pool=\"%s\" drive=\"0\" barcodes", storage.c_str(),
           pool.c_str());
    return cmd;
}

bool SendUpdateSlots(const TrovadexConfig& conf) {
    std::string cmd = UpdateSlotsCommand(conf.storage_name);
    if (!RunBconsoleCommand(conf, cmd.c_str(), UpdateSlotsCarriedOut).ok()) {
        vlog.Error("WARNING! 'update slots' needed in bconsole");
        return false;
    }
    vlog.Notice("bconsole update slots command success");
    return true;
}

bool SendLabelBarcodes(const TrovadexConfig& conf, const std::string& pool) {
    std::string cmd = LabelBarcodesCommand(conf.storage_name, pool) + "\nyes\n";
    if (!RunBconsoleCommand(conf, cmd.c_str(), LabelBarcodesAnswered).ok()) {
        vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        return false;
    }
    vlog.Notice("bconsole label barcodes command success");
    return true;
}

std::string SlotList(std::vector<int> slots) {
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    std::string list;
    for (size_t i = 0; i < slots.size();) {
        size_t j = i;
        while (j + 1 < slots.size() && slots[j + 1] == slots[j] + 1)
            ++j;
        if (!list.empty())
            list += ",";
        list += std::to_string(slots[i]);
        if (j > i)
            list += "-" + std::to_string(slots[j]);
        i = j + 1;
    }
    return list;
}

std::string LabelSlotsCommand(const std::string& storage, const std::string& pool,
                              const std::vector<int>& slots) {
    // Bacula and Bareos take "slots=" before "barcodes" as the slots to label, and ignore every
    // other volume the changer lists.
    std::string cmd;
    Format(cmd, "label storage=\"%s\" pool=\"%s\" drive=\"0\" slots=%s barcodes", storage.c_str(),
           pool.c_str(), SlotList(slots).c_str());
    return cmd;
}

namespace {

// The text from just after marker (which ends with a quote) to the next quote in line; empty
// when line holds no such text.
std::string QuotedAfter(const std::string& line, const char* marker) {
    size_t open = line.find(marker);
    if (open == std::string::npos)
        return std::string();
    open += strlen(marker);
    size_t close = line.find('"', open);
    return close == std::string::npos ? std::string() : line.substr(open, close - open);
}

// The volume that one line of a label answer shows done (labelled or in the catalog already),
// or, in failed, the one it shows failed; empty for other lines.
std::string LabelLineVolume(const std::string& line, std::string& failed) {
    static const char* const failed_head = "Label command failed for Volume ";
    if (StartsWith(line, failed_head)) {
        failed = line.substr(strlen(failed_head));
        if (!failed.empty() && failed.back() == '.')
            failed.pop_back();
        return std::string();
    }
    if (StartsWith(line, "Catalog record for Volume \"") && EndsWith(line, "successfully created."))
        return QuotedAfter(line, "Volume \"");
    if (StartsWith(line, "Media record for Slot ") && EndsWith(line, "already exists."))
        return QuotedAfter(line, " Volume \"");
    // An existing catalog record without bytes is updated after the storage daemon's label.
    if (StartsWith(line, "3000 OK label."))
        return QuotedAfter(line, " Volume=\"");
    return std::string();
}

}  // namespace

std::vector<std::string> VolumesLabelled(const std::string& output,
                                         const std::vector<std::string>& names) {
    std::vector<std::string> done, failed;
    for (const std::string& line : Lines(output)) {
        std::string bad;
        std::string volume = LabelLineVolume(line, bad);
        if (!volume.empty())
            done.push_back(volume);
        if (!bad.empty())
            failed.push_back(bad);
    }
    std::vector<std::string> labelled;
    for (const std::string& name : names) {
        if (std::find(done.begin(), done.end(), name) != done.end() &&
            std::find(failed.begin(), failed.end(), name) == failed.end())
            labelled.push_back(name);
    }
    return labelled;
}

bool LabelBarcodesAnswered(const std::string& output) {
    bool answered = false;
    for (const std::string& line : Lines(output)) {
        std::string failed;
        if (!LabelLineVolume(line, failed).empty() ||
            StartsWith(line, "No Volumes found to label, or no barcodes."))
            answered = true;
        if (!failed.empty())
            return false;
    }
    return answered;
}

std::vector<std::string> SendLabelVolumes(const TrovadexConfig& conf, const std::string& pool,
                                          const std::vector<SlotVolume>& volumes) {
    std::vector<int> slots;
    std::vector<std::string> names;
    for (const SlotVolume& v : volumes) {
        slots.push_back(v.slot);
        names.push_back(v.volume);
    }
    std::string cmd = LabelSlotsCommand(conf.storage_name, pool, slots) + "\nyes\n";
    std::string output;
    ConsoleResult result = RunBconsoleCommand(conf, cmd.c_str(), nullptr, &output);
    // No console configured counts as done, as for every command.
    std::vector<std::string> done;
    if (conf.bconsole.empty())
        done = names;
    else if (result.ok())
        done = VolumesLabelled(output, names);
    std::vector<std::string> left;
    for (const std::string& name : names) {
        if (std::find(done.begin(), done.end(), name) == done.end())
            left.push_back(name);
    }
    if (!left.empty()) {
        if (result.ok()) {
            vlog.Error("bconsole: the director did not carry out '%s' for %zu volumes, from %s",
                       FirstLine(cmd.c_str()).c_str(), left.size(), left[0].c_str());
            vlog.Error("bconsole output:\n%s", output.c_str());
        }
        vlog.Error("WARNING! 'label barcodes' needed in bconsole");
        return left;
    }
    vlog.Notice("bconsole label barcodes command success");
    return left;
}

std::string ReleaseCommand(const std::string& storage, int drive) {
    // Bacula's director asks for a slot when an autochanger's drive is released, which its
    // storage daemon then ignores; Bareos' takes no slot for a release and ignores this one.
    std::string cmd;
    Format(cmd, "release storage=\"%s\" drive=\"%d\" slot=0", storage.c_str(), drive);
    return cmd;
}

bool ReleaseCarriedOut(const std::string& output) {
    for (const std::string& line : Lines(output)) {
        // The storage daemon's replies about a device are numbered 3000 to 3998; 3999 is a device
        // it does not know.
        if (line.size() > 13 && line[0] == '3' && isdigit((unsigned char)line[1]) &&
            isdigit((unsigned char)line[2]) && isdigit((unsigned char)line[3]) &&
            line.compare(4, 9, " Device \"") == 0 && line.compare(0, 4, "3999") != 0)
            return true;
    }
    return false;
}

bool SendRelease(const TrovadexConfig& conf, int drive, std::string* answer) {
    std::string cmd = ReleaseCommand(conf.storage_name, drive);
    if (!RunBconsoleCommand(conf, cmd.c_str(), ReleaseCarriedOut, answer).ok()) {
        vlog.Error("WARNING! '%s' needed in bconsole", cmd.c_str());
        return false;
    }
    vlog.Notice("bconsole release of drive %d command success", drive);
    return true;
}

std::string OutOfChangerCommand(const std::string& label) {
    std::string cmd;
    Format(cmd, "update volume=%s inchanger=no slot=0", label.c_str());
    return cmd;
}

namespace {

// The number of volumes the console's answer shows as updated, or as not in the catalog (which
// is as good: the director then has nothing to put right). Bacula says "sql_get.c:N Media
// record ... not found.", Bareos "cats/sql_get.cc:N ...".
size_t VolumesUpdated(const std::string& output) {
    size_t done = 0;
    for (const std::string& line : Lines(output)) {
        bool not_in_catalog =
            (StartsWith(line, "sql_get.c:") || StartsWith(line, "cats/sql_get.cc:")) &&
            line.find("not found.") != std::string::npos;
        if (StartsWith(line, "New Slot is: 0") || not_in_catalog)
            ++done;
    }
    return done;
}

// Sends the commands for labels[first, first + count) through one console; true when the
// director took them all.
bool SendOutOfChangerBatch(const TrovadexConfig& conf, const std::vector<std::string>& labels,
                           size_t first, size_t count) {
    std::string cmd;
    for (size_t i = first; i < first + count; ++i) {
        if (!cmd.empty())
            cmd += "\n";
        cmd += OutOfChangerCommand(labels[i]);
    }
    std::string output;
    bool done = RunBconsoleCommand(conf, cmd.c_str(), nullptr, &output).ok();
    if (done && VolumesUpdated(output) != count) {
        vlog.Error("bconsole output:\n%s", output.c_str());
        done = false;
    }
    if (!done) {
        vlog.Error(
            "WARNING! 'update volume=... inchanger=no slot=0' needed in bconsole for %zu "
            "volumes, from %s",
            count, labels[first].c_str());
        return false;
    }
    vlog.Notice("bconsole: %zu volumes marked out of the changer, from %s", count,
                labels[first].c_str());
    return true;
}

}  // namespace

std::vector<std::string> SendOutOfChanger(const TrovadexConfig& conf,
                                          const std::vector<std::string>& labels) {
    const size_t batch = 100;
    std::vector<std::string> failed;
    for (size_t first = 0; first < labels.size(); first += batch) {
        size_t count = std::min(batch, labels.size() - first);
        if (!SendOutOfChangerBatch(conf, labels, first, count))
            failed.insert(failed.end(), labels.begin() + first, labels.begin() + first + count);
    }
    return failed;
}
