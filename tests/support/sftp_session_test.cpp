/*
 * Gives each test an open SFTP session, logged in by password to the server that SshTest prepares.
 */
#include "support/sftp_session_test.hpp"

namespace tamsel::test {

SessionResult<std::shared_ptr<SftpSession>> open_sftp(SshServer const& server)
{
    return SftpSession::open("127.0.0.1", server.port(), server.user(), server.password(), std::nullopt);
}

void SftpSessionTest::SetUp()
{
    SshTest::SetUp();
    // A failed ASSERT in the base returns only from the base, so this function has to stop itself.
    if (HasFatalFailure())
        return;
    auto opened = open_sftp(server());
    ASSERT_TRUE(opened) << opened.error();
    m_session = *opened;
}

}
