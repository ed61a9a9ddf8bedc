#pragma once
// A holder owning one interface reference and a handle obtained from it.

// Owns one reference to TInterface and a handle obtained from it; when
// destroyed it closes the handle through TInterface::CloseHandle, then
// releases the reference.
template <typename TInterface, typename THandle = void *> class HandleHolder {
public:
    HandleHolder() = default;
    HandleHolder(const HandleHolder &) = delete;
    HandleHolder &operator=(const HandleHolder &) = delete;
    ~HandleHolder()
    {
        if (m_Handle != THandle{} && m_Interface != nullptr) {
            m_Interface->CloseHandle(m_Handle);
            m_Handle = THandle{};
            m_Context = nullptr;
        }
        if (m_Interface != nullptr) {
            m_Interface->Release();
        }
    }

    void *m_Context = nullptr;
    TInterface *m_Interface = nullptr;
    THandle m_Handle{};
};
