#include "util.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// A throwaway user with a primary group, a second group for the gname argument, and one
// supplementary group, created for the suite and removed after it.
class DropPrivsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!testsupport::IsRoot()) {
            return;
        }
        std::string id = std::to_string(getpid());
        user_ = "tvdxtest" + id;
        primary_ = "tvdxtp" + id;
        chosen_ = "tvdxtg" + id;
        extra_ = "tvdxts" + id;
        ok_ = testsupport::Run("/usr/sbin/groupadd", {primary_}).status == 0 &&
              testsupport::Run("/usr/sbin/groupadd", {chosen_}).status == 0 &&
              testsupport::Run("/usr/sbin/groupadd", {extra_}).status == 0 &&
              testsupport::Run("/usr/sbin/useradd", {"-M", "-N", "-s", "/usr/sbin/nologin", "-g",
                                                     primary_, "-G", extra_, user_})
                      .status == 0;
    }
    static void TearDownTestSuite() {
        if (user_.empty()) {
            return;
        }
        testsupport::Run("/usr/sbin/userdel", {user_});
        for (const std::string& g : {primary_, chosen_, extra_})
            testsupport::Run("/usr/sbin/groupdel", {g});
    }
    void SetUp() override {
        if (!testsupport::IsRoot()) {
            GTEST_SKIP() << "drop_privs switches users only when started by root";
        }
        ASSERT_TRUE(ok_) << "could not create the test user and groups";
    }

    static gid_t Gid(const std::string& name) { return getgrnam(name.c_str())->gr_gid; }
    static uid_t Uid(const std::string& name) { return getpwnam(name.c_str())->pw_uid; }

    static std::string user_, primary_, chosen_, extra_;
    static bool ok_;
};

std::string DropPrivsTest::user_, DropPrivsTest::primary_, DropPrivsTest::chosen_,
    DropPrivsTest::extra_;
bool DropPrivsTest::ok_ = false;

// What a process looks like after drop_privs, seen from inside it.
struct Outcome {
    int rc = -1;
    uid_t ruid = 0, euid = 0;
    gid_t rgid = 0, egid = 0;
    std::vector<gid_t> groups;
};

// Calls drop_privs in a child (first becoming nobody when as_nobody) and reports what the child
// looks like afterwards, as one text line "rc ruid euid rgid egid groups...".
Outcome DropInChild(const char* uname, const char* gname, bool as_nobody) {
    Outcome res;
    int p[2];
    if (pipe(p) != 0) {
        return res;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        struct passwd* pw = getpwnam("nobody");
        if (as_nobody && (pw == nullptr || setuid(pw->pw_uid) != 0)) {
            _exit(1);
        }
        int rc = drop_privs(uname, gname);
        std::string line = std::to_string(rc) + " " + std::to_string(getuid()) + " " +
                           std::to_string(geteuid()) + " " + std::to_string(getgid()) + " " +
                           std::to_string(getegid());
        gid_t list[256];
        int n = getgroups(256, list);
        for (int i = 0; i < n; ++i)
            line += " " + std::to_string(list[i]);
        ssize_t len = static_cast<ssize_t>(line.size());
        _exit(write(p[1], line.data(), line.size()) == len ? 0 : 1);
    }
    close(p[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n > 0) {
            text.append(buf, n);
        } else if (errno != EINTR) {
            break;
        }
    }
    close(p[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(text);
    in >> res.rc >> res.ruid >> res.euid >> res.rgid >> res.egid;
    for (gid_t g; in >> g;)
        res.groups.push_back(g);
    return res;
}

bool Has(const std::vector<gid_t>& v, gid_t g) {
    return std::find(v.begin(), v.end(), g) != v.end();
}

TEST_F(DropPrivsTest, SwitchesToUserGroupAndSupplementaryGroups) {
    Outcome o = DropInChild(user_.c_str(), chosen_.c_str(), false);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.ruid, Uid(user_));
    EXPECT_EQ(o.euid, Uid(user_));
    EXPECT_EQ(o.rgid, Gid(chosen_));
    EXPECT_EQ(o.egid, Gid(chosen_));
    EXPECT_TRUE(Has(o.groups, Gid(extra_))) << "supplementary group of the user";
    EXPECT_TRUE(Has(o.groups, Gid(chosen_)));
    EXPECT_FALSE(Has(o.groups, 0)) << "root's group must not survive";
}

TEST_F(DropPrivsTest, NoGroupNameUsesPrimaryGroup) {
    for (const char* gname : {"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(gname ? "empty group" : "null group");
        Outcome o = DropInChild(user_.c_str(), gname, false);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.euid, Uid(user_));
        EXPECT_EQ(o.rgid, Gid(primary_));
        EXPECT_EQ(o.egid, Gid(primary_));
        EXPECT_TRUE(Has(o.groups, Gid(extra_)));
    }
}

TEST_F(DropPrivsTest, CasesThatChangeNothing) {
    uid_t nobody = Uid("nobody");
    struct Row {
        const char* what;
        const char* uname;
        const char* gname;
        bool as_nobody;
        bool ok;
        uid_t uid;
    };
    const std::string missing_user = user_ + "x";
    const std::string missing_group = chosen_ + "x";
    const Row rows[] = {
        {"empty user", "", chosen_.c_str(), false, true, 0},
        {"null user", nullptr, nullptr, false, true, 0},
        {"user root, group not looked at", "root", missing_group.c_str(), false, true, 0},
        {"missing user", missing_user.c_str(), "", false, false, 0},
        {"missing group", user_.c_str(), missing_group.c_str(), false, false, 0},
        {"not started by root", user_.c_str(), chosen_.c_str(), true, true, nobody},
        {"not started by root, missing user", missing_user.c_str(), "", true, true, nobody},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Outcome o = DropInChild(row.uname, row.gname, row.as_nobody);
        EXPECT_EQ(o.rc == 0, row.ok) << "rc=" << o.rc;
        EXPECT_EQ(o.ruid, row.uid);
        EXPECT_EQ(o.euid, row.uid);
        if (!row.as_nobody) {
            EXPECT_EQ(o.egid, 0u);
        }
    }
}

}  // namespace
