#include "service/kov_portal_login_rounds.h"

#include <utility>

#include "kov_connect_cancel.h"
#include "kov_log.h"

namespace {

// A login to run: what it takes and how it runs.
struct Pending {
    KovPortalLoginRounds::Round round;
    KovPortalLoginRounds::Login login;
};

// The loop that runs on this thread: whose it is, the login asked for
// meanwhile, and what the login under way gives.
struct ThreadLoop {
    const KovPortalLoginRounds* owner = nullptr;
    std::optional<Pending> next;
    bool newPassword = false;
};

thread_local ThreadLoop* t_loop = nullptr;

// The challenge's answer wipes itself; the sign-in's secret is a plain text.
void wipe(std::optional<Pending>& pending) {
    if (pending && pending->round.signIn)
        kov_wipe_text(pending->round.signIn->secret);
    pending.reset();
}

}  // namespace

int KovPortalLoginRounds::Run(Round round, const Login& login, const Spent& spent) {
    if (t_loop && t_loop->owner == this) {
        // Asked for inside the delivery of an answer to the login under
        // way: it runs once that login has returned.
        if (t_loop->next)
            KOV_WARN("A portal login was asked for twice in one answer; the later one runs\n");
        wipe(t_loop->next);
        t_loop->next = Pending{std::move(round), login};
        KOV_DEBUG("The next portal login runs after this one\n");
        return 0;
    }
    // A connect's first login checks the portal's certificate (the later
    // ones take the certificate the user accepted): a new connect, a new
    // count.
    if (round.verifyCertificate)
        logins_.store(0);
    ThreadLoop loop;
    loop.owner = this;
    ThreadLoop* const outer = t_loop;
    t_loop = &loop;
    struct Leave {
        ThreadLoop* outer;
        ThreadLoop& loop;
        ~Leave() {
            wipe(loop.next);
            t_loop = outer;
        }
    } leave{outer, loop};

    std::optional<Pending> current(Pending{std::move(round), login});
    int result = 0;
    while (current) {
        const int count = logins_.fetch_add(1) + 1;
        if (count > kMaxLogins) {
            KOV_ERROR("The portal took none of the %d logins of this connect; no more are tried\n", kMaxLogins);
            wipe(current);
            spent(kMaxLogins);
            return -1;
        }
        loop.newPassword = false;
        result = current->login(current->round);
        loop.newPassword = false;
        wipe(current);
        if (result < 0)
            break;
        current = std::move(loop.next);
        loop.next.reset();
        if (current && kov_connect_cancelled()) {
            // A Disconnect is no refusal to log in again after.
            KOV_INFO("The connect was cancelled; the next portal login does not run\n");
            wipe(current);
            return -1;
        }
    }
    return result;
}

void KovPortalLoginRounds::NoteNewPassword(bool given) {
    if (t_loop)
        t_loop->newPassword = given;
}

bool KovPortalLoginRounds::LoginGaveNewPassword() {
    return t_loop && t_loop->newPassword;
}
