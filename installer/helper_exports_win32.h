// What the setup's helper library exports to the installer script
// (farcue.nsi calls each through System::Call): wide strings in, a count or
// 0/1 out; text answers are written into the caller's buffer of `size`
// characters.
#pragma once

#define FARCUE_HELPER_EXPORT extern "C" __declspec(dllexport)

// Moves the new programs named in `names` into `folder` all together, or none.
FARCUE_HELPER_EXPORT int farcue_swap_in(const wchar_t *folder, const wchar_t *names,
                                        const wchar_t *module, wchar_t *failed, int size);
// The value of option `name` in the setup's command line `parameters`.
FARCUE_HELPER_EXPORT int farcue_option(const wchar_t *parameters, const wchar_t *name,
                                       wchar_t *value, int size);
// `folder` added to, or removed from, the user's PATH.
FARCUE_HELPER_EXPORT int farcue_path_add(const wchar_t *folder);
FARCUE_HELPER_EXPORT int farcue_path_remove(const wchar_t *folder);
// The programs running from `folder`, and those to start again after.
FARCUE_HELPER_EXPORT int farcue_programs_in(const wchar_t *folder, wchar_t *out, int size);
FARCUE_HELPER_EXPORT void farcue_remember(unsigned pid);
FARCUE_HELPER_EXPORT int farcue_restart(const wchar_t *folder);
// Whether two paths name the same folder.
FARCUE_HELPER_EXPORT int farcue_same_folder(const wchar_t *a, const wchar_t *b);
