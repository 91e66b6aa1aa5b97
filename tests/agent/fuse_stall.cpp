// A file system that keeps its callers waiting, spoken straight over
// /dev/fuse (no library), mounted in the caller's mount namespace:
//
//   kvt-fuse-stall MOUNTPOINT
//       answers only the kernel's greeting, then takes every request and
//       never answers: a caller (statfs of the mount) waits in the kernel
//       and not even SIGKILL ends it, as on a server that stopped answering.
//   kvt-fuse-stall MOUNTPOINT wait
//       the same, and a child that holds its own copy of /dev/fuse asks
//       the mount (statfs) and waits: once the program is killed, that copy
//       keeps the connection open, so the child waits for ever, SIGKILL
//       pending, until the connection is aborted. The file MOUNTPOINT.asked
//       is made once that request has been read.
//   kvt-fuse-stall MOUNTPOINT NAME CONTENT HOLD READING
//       a folder with one file NAME of mode 0600 holding the bytes of the
//       file CONTENT; reads are held while the file HOLD exists, and the
//       file READING is made when the first read arrives.
//
// Prints "mounted" once the mount is there; ends when killed, which ends
// the mount's connection (held callers then get an error).
#include <linux/fuse.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kBuffer = 1 << 20;
constexpr uint64_t kFile = 2;
constexpr int kLookMs = 20;

int g_fd = -1;

void reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0)
{
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header head{};
    head.len = uint32_t(out.size());
    head.error = -error;
    head.unique = unique;
    std::memcpy(out.data(), &head, sizeof head);
    if (size)
        std::memcpy(out.data() + sizeof head, data, size);
    if (::write(g_fd, out.data(), out.size()) < 0 && errno != ENOENT)
        std::perror("kvt-fuse-stall: write");
}

void greet(const fuse_in_header& in, const char* body)
{
    fuse_init_in init{};
    std::memcpy(&init, body, std::min(sizeof init, size_t(in.len - sizeof in)));
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = init.max_readahead;
    out.max_write = 65536;
    out.max_background = 16;
    out.congestion_threshold = 12;
    out.time_gran = 1;
    reply(in.unique, 0, &out, sizeof out);
}

struct OneFile {
    std::string name;
    std::string content;
    std::string hold;
    std::string reading;
    bool unlinked = false;
    bool sawRead = false;
    std::vector<std::pair<fuse_in_header, fuse_read_in>> held;

    fuse_attr attr(uint64_t node) const
    {
        fuse_attr a{};
        a.ino = node;
        a.nlink = node == kFile ? 1 : 2;
        a.mode = node == kFile ? (S_IFREG | 0600) : (S_IFDIR | 0755);
        a.size = node == kFile ? content.size() : 0;
        a.blksize = 4096;
        return a;
    }

    void answerRead(const fuse_in_header& in, const fuse_read_in& read)
    {
        const size_t from = std::min<size_t>(read.offset, content.size());
        const size_t size = std::min<size_t>(read.size, content.size() - from);
        reply(in.unique, 0, content.data() + from, size);
    }

    void serve(const fuse_in_header& in, const char* body)
    {
        switch (in.opcode) {
        case FUSE_LOOKUP: {
            if (in.nodeid != FUSE_ROOT_ID || unlinked || name != body)
                return reply(in.unique, ENOENT);
            fuse_entry_out entry{};
            entry.nodeid = kFile;
            entry.attr = attr(kFile);
            return reply(in.unique, 0, &entry, sizeof entry);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr = attr(in.nodeid);
            return reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            out.open_flags = FOPEN_DIRECT_IO;
            return reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_READ: {
            fuse_read_in read{};
            std::memcpy(&read, body, sizeof read);
            if (!sawRead) {
                sawRead = true;
                std::ofstream(reading).put('\n');
            }
            if (::access(hold.c_str(), F_OK) == 0)
                held.push_back({in, read});
            else
                answerRead(in, read);
            return;
        }
        case FUSE_UNLINK:
            unlinked = true;
            return reply(in.unique, 0);
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_ACCESS:
            return reply(in.unique, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;
        default:
            return reply(in.unique, ENOSYS);
        }
    }

    void releaseHeld()
    {
        if (held.empty() || ::access(hold.c_str(), F_OK) == 0)
            return;
        for (const auto& [in, read] : held)
            answerRead(in, read);
        held.clear();
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool wait = argc == 3 && std::strcmp(argv[2], "wait") == 0;
    if (argc != 2 && argc != 6 && !wait) {
        std::fprintf(stderr, "usage: kvt-fuse-stall MOUNTPOINT [wait | NAME CONTENT HOLD READING]\n");
        return 2;
    }
    const bool stall = argc != 6;
    OneFile file;
    if (!stall) {
        std::ifstream content(argv[3], std::ios::binary);
        file.name = argv[2];
        file.content.assign(std::istreambuf_iterator<char>(content), {});
        file.hold = argv[4];
        file.reading = argv[5];
    }
    g_fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (g_fd < 0) {
        std::perror("kvt-fuse-stall: /dev/fuse");
        return 1;
    }
    const std::string options =
        "fd=" + std::to_string(g_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("kvt-fuse-stall", argv[1], "fuse.kvt-stall", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::perror("kvt-fuse-stall: mount");
        return 1;
    }
    std::printf("mounted\n");
    std::fflush(stdout);
    // The copy of the descriptor a fork gives is the child's own.
    if (wait && ::fork() == 0) {
        struct statfs st {};
        ::statfs(argv[1], &st);
        ::_exit(0);
    }

    std::vector<char> buffer(kBuffer);
    for (;;) {
        pollfd p{g_fd, POLLIN, 0};
        if (::poll(&p, 1, kLookMs) == 0) {
            if (!stall)
                file.releaseHeld();
            continue;
        }
        const ssize_t n = ::read(g_fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
            continue;
        if (n < ssize_t(sizeof(fuse_in_header)))
            return 0; // unmounted
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        if (in.opcode == FUSE_INIT)
            greet(in, body);
        else if (wait)
            std::ofstream(std::string(argv[1]) + ".asked").put('\n');
        else if (!stall)
            file.serve(in, body);
        if (!stall)
            file.releaseHeld();
    }
}
