// The library loaded with dlopen: a program in the server's place that is not a server, and the
// library loaded and unloaded a thousand times. This program does not link the library, so
// dlclose really unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "faults_support.h"
#include "process_probe.h"

namespace tavik::faults {
namespace {

using LoadFaults = BoardsFixture;

// A copy of the library in a directory of its own, with a program in the server's place.
class LibraryCopy {
  public:
    explicit LibraryCopy(const char* server_script) {
        char dir[] = "/tmp/tavik-faults-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        const std::string library = dir_ + "/libTavikD.so";
        std::ifstream in(TAVIKD_PATH, std::ios::binary);
        std::ofstream out(library, std::ios::binary);
        out << in.rdbuf();
        out.close();
        const std::string server = dir_ + "/TavikE0";
        std::ofstream script(server);
        script << "#!/bin/sh\n" << server_script << "\n";
        script.close();
        chmod(server.c_str(), 0755);
        handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~LibraryCopy() {
        if (handle_ != nullptr) dlclose(handle_);
        if (!dir_.empty()) {
            std::remove((dir_ + "/libTavikD.so").c_str());
            std::remove((dir_ + "/TavikE0").c_str());
            rmdir(dir_.c_str());
        }
    }
    template <typename F>
    F* Get(const char* name) {
        return handle_ ? reinterpret_cast<F*>(dlsym(handle_, name)) : nullptr;
    }
    bool loaded() const { return handle_ != nullptr; }

  private:
    std::string dir_;
    void* handle_ = nullptr;
};

TEST_F(LoadFaults, ProgramThatIsNotAServerGivesMinusTwoWithinTheBoundAndIsEnded) {
    struct Case {
        const char* what;
        const char* script;
        std::int64_t at_least_us;
        std::int64_t at_most_us;
    } cases[] = {
        {"ends at once", "exit 0", 0, kNoticedMicros},
        // It never takes its card, so the library's start bound (20 s) applies.
        {"never answers", "exec sleep 60", 19000000, 30000000},
    };
    Plug(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryCopy copy(c.script);
        ASSERT_TRUE(copy.loaded()) << dlerror();
        auto* open = copy.Get<std::int32_t(std::int32_t)>("OpenDevice");
        auto* read_all = copy.Get<void(std::int32_t*)>("ReadAll");
        auto* close_device = copy.Get<void()>("CloseDevice");
        ASSERT_TRUE(open && read_all && close_device);
        std::int32_t result = 0;
        const std::int64_t took = ElapsedMicros([&] { result = open(0); });
        EXPECT_EQ(result, -2);
        EXPECT_GE(took, c.at_least_us);
        EXPECT_LT(took, c.at_most_us);
        // Whatever ran in the server's place is gone, and the card counts as not started.
        EXPECT_EQ(MeasureProcess().child_processes, 0);
        std::int32_t values[8] = {5, 5, 5, 5, 5, 5, 5, 5};
        EXPECT_LT(ElapsedMicros([&] { read_all(values); }), kNoWaitMicros);
        for (const std::int32_t v : values) EXPECT_EQ(v, 0);
        close_device();
    }
}

// Counts this process's mappings of the library file and of share blocks.
int LibraryMappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        if (line.find("libTavikD") != std::string::npos ||
            line.find("ShareTavikData") != std::string::npos)
            ++n;
    }
    return n;
}

TEST_F(LoadFaults, LibraryLoadedAndUnloadedAThousandTimesLeaksNothing) {
    Plug(0);
    const auto cycle = [](bool open_a_card) {
        void* handle = dlopen(TAVIKD_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        if (open_a_card) {
            auto* open =
                reinterpret_cast<std::int32_t (*)(std::int32_t)>(dlsym(handle, "OpenDevice"));
            auto* close_device = reinterpret_cast<void (*)()>(dlsym(handle, "CloseDevice"));
            ASSERT_TRUE(open && close_device);
            ASSERT_EQ(open(0), 0);
            close_device();
        }
        ASSERT_EQ(dlclose(handle), 0);
        ASSERT_EQ(dlopen(TAVIKD_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "still loaded after dlclose";
    };
    // One cycle first, so that what the first load brings for good (the loader's own tables)
    // is in the baseline.
    cycle(true);
    const ProcessFigures start = MeasureProcess();
    const int start_library_maps = LibraryMappings();
    for (int i = 1; i <= 1000; ++i) {
        cycle(i % 100 == 0);
        if (HasFatalFailure()) return;
    }
    // The servers told to quit end on their own; none may be left uncollected.
    EXPECT_TRUE(WaitUntil([] { return MeasureProcess().child_processes == 0; }))
        << MeasureProcess().child_processes << " children left";
    const ProcessFigures end = MeasureProcess();
    EXPECT_EQ(end.open_descriptors, start.open_descriptors);
    EXPECT_EQ(LibraryMappings(), start_library_maps);
    EXPECT_LE(end.mappings, start.mappings + 16) << "mappings grew from " << start.mappings;
}

}  // namespace
}  // namespace tavik::faults
