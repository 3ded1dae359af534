#pragma once

#include <utility>

namespace plateforme {

// Closes a descriptor of this layer (the system's own call).
void FermerDescripteur(int fd);

// Owns one file descriptor and closes it when it goes out of scope.
class Descripteur
{
public:
    Descripteur() = default;
    explicit Descripteur(int fd)
        : fd_(fd)
    { }
    Descripteur(Descripteur &&autre) noexcept
        : fd_(std::exchange(autre.fd_, -1))
    { }
    Descripteur &operator=(Descripteur &&autre) noexcept
    {
        if (this != &autre) {
            fermer();
            fd_ = std::exchange(autre.fd_, -1);
        }
        return *this;
    }
    Descripteur(const Descripteur &) = delete;
    Descripteur &operator=(const Descripteur &) = delete;
    ~Descripteur() { fermer(); }

    int get() const { return fd_; }
    bool valide() const { return fd_ >= 0; }
    explicit operator bool() const { return valide(); }

    // Gives up the descriptor without closing it, for whoever closed it otherwise.
    [[nodiscard]] int abandonner() { return std::exchange(fd_, -1); }

    void fermer()
    {
        if (fd_ >= 0)
            FermerDescripteur(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

} // namespace plateforme
