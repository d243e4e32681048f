#pragma once
// boost has no archive form for intrusive pointers: ours is the plain pointer it holds (saved and
// loaded as a pointer, so tracked and, when polymorphic, identified by its export key), under
// class version 0. Loading wraps the loaded object, taking one reference.
#include <boost/intrusive_ptr.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/split_free.hpp>

namespace boost::serialization {

template <class Archive, class T> void save(Archive& ar, const boost::intrusive_ptr<T>& pointer, unsigned)
{
    T* raw = pointer.get();
    ar << boost::serialization::make_nvp("px", raw);
}

template <class Archive, class T> void load(Archive& ar, boost::intrusive_ptr<T>& pointer, unsigned)
{
    T* raw = nullptr;
    ar >> boost::serialization::make_nvp("px", raw);
    pointer.reset(raw);
}

template <class Archive, class T> void serialize(Archive& ar, boost::intrusive_ptr<T>& pointer, unsigned version)
{
    boost::serialization::split_free(ar, pointer, version);
}

} // namespace boost::serialization
