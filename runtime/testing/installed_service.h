#pragma once
// Installs one runtime service for a scope and puts the previous one back:
//   qv::testing::InstalledService<ISettingsReader> installed(QvInstallSettingsReader, &reader);

namespace qv::testing {

template <typename T>
class InstalledService {
public:
    InstalledService(T *(*install)(T *), T *service) : m_Install(install), m_Previous(install(service)) {}
    ~InstalledService() { m_Install(m_Previous); }
    InstalledService(const InstalledService &) = delete;
    InstalledService &operator=(const InstalledService &) = delete;

private:
    T *(*m_Install)(T *);
    T *m_Previous;
};

} // namespace qv::testing
