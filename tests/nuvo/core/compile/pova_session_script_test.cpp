// Conversation sessions from a hosted script of the built nuvo:
// <pova/session.h> is served, NUVO_USE_POVA_SESSION defined, and a session
// created, given a message, saved, loaded back, snapshotted and forked, all
// linked from the extension table.
#include "nuvo/core/host_process.h"

#include <fstream>
#include <sstream>

using namespace hosttest;

namespace {

const char *const kScript = R"(#include <nuvobase.h>
#include <pova/session.h>
#include <stdio.h>
#ifndef NUVO_USE_POVA_SESSION
#error NUVO_USE_POVA_SESSION is not defined
#endif
void ServiceInit(NUVO_HostInfo *host)
{
    pova_error err;
    pova_session *session, *loaded, *fork;
    pova_session_snapshot *snapshot;
    uint64_t turn;
    const char *path = "chat.snap"; /* in the site's folder */
    (void)host;
    session = povaSessionCreate(NULL, &err);
    printf("CREATED %d %s\n", session != NULL, err.sMessage);
    turn = povaSessionBeginTurn(session);
    printf("ADDED %d\n", (int)povaSessionAddText(session, turn, POVA_ROLE_USER, "hello from a script", 0));
    printf("SAVED %d %s\n", (int)povaSessionSave(session, path, &err), err.sMessage);
    loaded = povaSessionLoad(path, &err);
    printf("LOADED %d %zu\n", loaded != NULL, povaSessionEntryCount(loaded));
    snapshot = povaSessionSnapshotCreate(session, &err);
    fork = povaSessionFork(session, &err);
    printf("FROZEN %d %d\n", (int)povaSessionSnapshotCurrentTurn(snapshot), (int)povaSessionLastSequence(fork));
    povaSessionSnapshotRelease(snapshot);
    povaSessionDestroy(fork);
    povaSessionDestroy(loaded);
    povaSessionDestroy(session);
    printf("DESTROYED\n");
    fflush(stdout);
    nuvoAppRequestStop();
}
)";

TEST(PovaSessionScript, CreatesAddsSavesAndLoadsASession)
{
    TempDir dir;
    writeJobSite(dir.path(), kScript);
    std::string saved = (dir / "chat.snap").string();
    Result r = run({(dir / "nuvo.json").string()}, dir.path().string());
    ASSERT_EQ(r.Code, 0) << r.Out;
    EXPECT_NE(r.Out.find("CREATED 1 \n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("ADDED 1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("SAVED 1 \n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("LOADED 1 1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("FROZEN 1 1\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("DESTROYED\n"), std::string::npos) << r.Out;
    std::ifstream in(saved);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("hello from a script"), std::string::npos);
}

}  // namespace
