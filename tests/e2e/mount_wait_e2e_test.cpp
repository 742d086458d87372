// SPDX-License-Identifier: GPL-3.0-or-later
// What ends a job that waits for a volume whose disk is out. On every host the storage daemon's
// poll of the drive starts the director's wait clock again, so a Max Wait Time longer than the
// poll never ends the wait; the job's Max Run Time does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "bacula_site.h"
#include "testsupport.h"

using namespace testsupport;
using e2e::BaculaSite;

namespace {

using MountWait = e2e::HostSiteTest;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The only disk leaves, so the job's volume is out of the changer and the storage daemon asks
// for it to be mounted, polling every 60 s; nobody brings it back. The job waits past its
// Max Wait Time and is cancelled for its Max Run Time, its volumes still Append.
TEST_P(MountWait, MaxRunTimeEndsTheWaitForAnAbsentDisk) {
    RunResult r = site->Trovadex({"createvols", "0", "2", "-l", "Wait-"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));
    ASSERT_EQ(rename(site->Magazine(0).c_str(), (site->Magazine(0) + ".out").c_str()), 0);
    r = site->Trovadex({"refresh"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(e2e::WaitForChangerIdle(site->WorkDir()));

    auto start = std::chrono::steady_clock::now();
    std::string out;
    int job = site->SubmitJob(std::string("run job=") + BaculaSite::kShortWaitJob + " yes", &out);
    ASSERT_GT(job, 0) << out;
    bool asked = false;
    for (int i = 0; i < 60 && !asked; ++i) {
        asked = Contains(site->JobLog(job), "Please mount append Volume");
        if (!asked)
            sleep(1);
    }
    ASSERT_TRUE(asked) << site->JobLog(job);
    double asked_at = SecondsSince(start);
    std::string status = site->WaitJob(job, BaculaSite::kShortMaxRun + 120);
    double ended_at = SecondsSince(start);
    std::string log = site->JobLog(job);
    ASSERT_NE(status, "") << log;
    bool by_wait = Contains(log, "Max wait time exceeded. Job canceled.");
    bool by_run = Contains(log, "Max run time exceeded. Job canceled.");
    printf("    asked for a mount after %.0f s, ended (%s) after %.0f s: %s\n", asked_at,
           status.c_str(), ended_at,
           by_wait  ? "Max Wait Time"
           : by_run ? "Max Run Time"
                    : "neither limit");
    EXPECT_FALSE(by_wait) << log;
    EXPECT_TRUE(by_run) << log;
    for (const e2e::TableRow& row : site->ListVolumes())
        EXPECT_EQ(row.at("VolStatus"), "Append") << row.at("VolumeName");
}

INSTANTIATE_TEST_SUITE_P(Hosts, MountWait, ::testing::ValuesIn(e2e::SuiteHosts()),
                         [](const ::testing::TestParamInfo<e2e::Host>& param) {
                             return param.param.ParamName();
                         });

}  // namespace
