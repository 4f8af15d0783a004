// Owning pointers to the codec library's objects: std::unique_ptr with a
// deleter that calls the object's own free function. Free functions that take
// the address of the pointer (av_frame_free(&p)) and those that take the
// pointer (avio_close(p)) both fit.
#pragma once

#include <memory>
#include <type_traits>

template <auto Liberar>
struct Deleter {
    template <typename T>
    void operator()(T* p) const noexcept
    {
        // A T** would convert to void*: free functions of untyped handles
        // need a deleter of their own.
        static_assert(!std::is_void_v<T>, "no typed free function for void*");
        if constexpr (std::is_invocable_v<decltype(Liberar), T**>)
            Liberar(&p);
        else
            Liberar(p);
    }
};

template <typename T, auto Liberar>
using Possuido = std::unique_ptr<T, Deleter<Liberar>>;
