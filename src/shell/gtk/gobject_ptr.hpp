/*
 * Scope-bound owners for what GLib hands out: GObjectPtr for a counted reference, GCharPtr for a
 * string. Copying a GObjectPtr adds a reference and moving passes it on. Either class may hold
 * null.
 */
#pragma once

#include <glib-object.h>

#include <utility>

namespace tamsel {

// Owns one reference to a GObject.
template<typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;

    // Takes over a reference the caller already owns (a constructor's result).
    [[nodiscard]] static GObjectPtr adopt(T* object)
    {
        // The count stays as it is; adopting a borrowed pointer would release a reference that
        // someone else owns.
        GObjectPtr owned;
        owned.m_object = object;
        return owned;
    }

    // Adds a reference of its own.
    [[nodiscard]] static GObjectPtr ref(T* object)
    {
        if (object)
            g_object_ref(object);
        return adopt(object);
    }

    GObjectPtr(GObjectPtr const& other)
        : m_object(other.m_object)
    {
        if (m_object)
            g_object_ref(m_object);
    }

    GObjectPtr(GObjectPtr&& other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    {
    }

    // Taking other by value serves copy and move alike. After the swap it holds the old object and
    // releases it on return, so self-assignment works too.
    GObjectPtr& operator=(GObjectPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    ~GObjectPtr()
    {
        if (m_object)
            g_object_unref(m_object);
    }

    [[nodiscard]] T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object { nullptr };
};

// Owns a g_malloc'ed string.
class GCharPtr {
public:
    explicit GCharPtr(char* text)
        : m_text(text)
    {
    }
    // A second owner would free the same string twice.
    GCharPtr(GCharPtr const&) = delete;
    GCharPtr& operator=(GCharPtr const&) = delete;
    ~GCharPtr() { g_free(m_text); }

    [[nodiscard]] char const* get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }

private:
    char* m_text;
};

}
