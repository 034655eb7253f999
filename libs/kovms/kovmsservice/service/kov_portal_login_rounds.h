#pragma once
// The portal logins of a connect, one after another. A login that an
// answer of the portal asks for (the user answered a prompt or the portal's
// challenge, accepted the portal's certificate or signed in) never runs
// inside the delivery of that answer: while a login runs on a thread, the
// login asked for on that thread is kept with the way it runs, and the loop
// that ran the first one runs it once the one before has returned. Since its first login or the last one the portal
// accepted, a connect runs at most kMaxLogins logins; the one past them
// ends the connect.
#include <atomic>
#include <functional>
#include <optional>

#include "kovplatform/secret_text.h"
#include "service/kov_sign_in.h"

class KovPortalLoginRounds {
public:
    static constexpr int kMaxLogins = 10;

    // What one login takes: whether it checks the portal's certificate, the
    // result of a sign-in it carries (none: no sign-in), and the user's
    // answer to the portal's challenge it carries (none: no challenge).
    struct Round {
        bool verifyCertificate = false;
        std::optional<KovSignInResult> signIn;
        std::optional<KovCopiedSecretText> challengeAnswer;
    };
    // Runs one login; its result (below 0: it failed at once).
    using Login = std::function<int(const Round&)>;
    // Ends the connect: it has run logins logins and the portal took none.
    using Spent = std::function<void(int logins)>;

    // Runs round, then each login asked for while the one before ran, as
    // long as each returns 0 or more and the connect was not cancelled;
    // returns the last one's result, and -1 when the bound (spent was
    // called) or a cancel stopped a login. A round that checks the portal's
    // certificate is a connect's first login: the count starts again. When a login
    // runs on this thread already, round and login are kept for its loop
    // (which runs round with this login, its own spent ending the connect)
    // and 0 is returned at once.
    int Run(Round round, const Login& login, const Spent& spent);

    // The portal accepted a login: the count starts again.
    void LoginAccepted() { logins_.store(0); }
    int Logins() const { return logins_.load(); }

    // The login that runs on this thread gives the portal a new password
    // (a password change); set by the login before it sends anything.
    static void NoteNewPassword(bool given);
    // Whether the login that runs on this thread gave a new password; false
    // when no login of a loop runs on this thread.
    static bool LoginGaveNewPassword();

private:
    std::atomic<int> logins_{0};
};
