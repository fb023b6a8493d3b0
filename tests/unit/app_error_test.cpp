#include "app/app_error.hpp"
#include "platform/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamsel {

TEST(AppError, WireFormIsOneMemberNamedAfterTheKind)
{
    struct Case {
        ErrorKind kind;
        char const* name;
    };
    Case const cases[] = {
        { ErrorKind::NotFound, "notFound" },
        { ErrorKind::AuthFailed, "authFailed" },
        { ErrorKind::Io, "io" },
        { ErrorKind::Protocol, "protocol" },
        { ErrorKind::InvalidInput, "invalidInput" },
        { ErrorKind::AlreadyExists, "alreadyExists" },
        { ErrorKind::Internal, "internal" },
    };
    for (auto const& c : cases) {
        Json wire = error_value(AppError { c.kind, "message" });
        EXPECT_EQ(wire.dump(), std::string("{\"") + c.name + "\":\"message\"}");
    }
    EXPECT_EQ(error_value(BridgeError { "Command nope not found" }), Json("Command nope not found"));
}

TEST(AppError, OsErrorsCarryTheSystemTextAndCode)
{
    EXPECT_EQ(os_error_message(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_message(EEXIST), "File exists (os error 17)");
    EXPECT_EQ(os_error_message(EXDEV), "Invalid cross-device link (os error 18)");
}

}
