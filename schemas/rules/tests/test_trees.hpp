#pragma once
// Small builders of scan report trees for the tests.

#include <scan_report.pb.h>

#include <initializer_list>
#include <string>

namespace rules_test {

inline zl::ScanReport report(const std::string& object)
{
    zl::ScanReport r;
    r.set_object(object);
    return r;
}

inline zl::ScanReport& with_virus(zl::ScanReport& r, zl::VirusType type, const std::string& name)
{
    zl::Virus* v = r.add_virus();
    v->set_type(type);
    v->set_name(name);
    return r;
}

inline zl::ScanReport& add_item(zl::ScanReport& parent, const std::string& object)
{
    zl::ScanReport* item = parent.add_item();
    item->set_object(object);
    return *item;
}

// A chain of nested items: root "d0" holding "d1" ... down to "d<depth>", one detection at the
// bottom.
inline zl::ScanReport deep_tree(int depth)
{
    zl::ScanReport root = report("d0");
    zl::ScanReport* at = &root;
    for (int i = 1; i <= depth; ++i)
        at = &add_item(*at, "d" + std::to_string(i));
    with_virus(*at, zl::VR_KNOWN_VIRUS, "Deep");
    return root;
}

// A root with many items, each holding one detection.
inline zl::ScanReport wide_tree(int items)
{
    zl::ScanReport root = report("/srv/big.zip");
    root.set_size(12345);
    for (int i = 0; i < items; ++i)
        with_virus(add_item(root, "member/" + std::to_string(i) + ".bin"), zl::VR_ADWARE, "Adware.Item");
    return root;
}

} // namespace rules_test
