#pragma once

#include "protocols/sftp_session.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace tamsel::test {

// A session to the server, logged in with the account's password.
[[nodiscard]] SessionResult<std::shared_ptr<SftpSession>> open_sftp(SshServer const&);

// A test on its suite's sshd with an SFTP session open to it, and a local folder of its own.
class SftpSessionTest : public SshTest {
protected:
    void SetUp() override;

    [[nodiscard]] SftpSession& session() { return *m_session; }
    // Hands the session over; session() is empty afterwards.
    [[nodiscard]] std::shared_ptr<SftpSession> take_session() { return std::move(m_session); }
    [[nodiscard]] std::filesystem::path local(std::string const& name) const { return m_local / name; }

private:
    std::shared_ptr<SftpSession> m_session;
    TempDir m_local;
};

}
