/*
 * Gives each known errno value a fixed French phrase through one switch, with the number itself as
 * the fallback. It keeps no state and does not read errno, so callers pass the code they saved.
 */
#include "base/system_error.hpp"

#include <cerrno>

namespace selvo {

std::string systemErrorText(int err) {
    switch (err) {
    case ENOENT:
        return "fichier ou dossier introuvable";
    case EACCES:
        return "accès refusé";
    case EPERM:
        return "opération non permise";
    case EROFS:
        return "système de fichiers en lecture seule";
    case ENOSPC:
        return "plus de place sur le disque";
#ifdef EDQUOT // not a code of Windows' C library
    // The guard keeps the label out where the macro is missing, since an undefined name would not
    // compile.
    case EDQUOT:
        return "quota de disque dépassé";
#endif
    case EEXIST:
        return "un fichier de ce nom existe déjà";
    case ELOOP:
        return "trop de liens symboliques (lien en boucle)";
    case EISDIR:
        return "c’est un dossier";
    case ENOTDIR:
        return "un élément du chemin n’est pas un dossier";
    case ENAMETOOLONG:
        return "nom de fichier trop long";
    case EIO:
        return "erreur d’entrée-sortie du disque";
    case EFBIG:
        return "fichier trop volumineux";
    case ENOMEM:
        return "mémoire insuffisante";
    // The limit of the process and that of the whole system share one wording.
    case EMFILE:
    case ENFILE:
        return "trop de fichiers ouverts";
    case EBUSY:
    case ETXTBSY:
        return "fichier ou périphérique occupé";
    case EXDEV:
        return "les deux noms sont sur des systèmes de fichiers différents";
    case EINVAL:
        return "argument invalide";
    case ENXIO:
    case ENODEV:
        return "périphérique introuvable";
    // EWOULDBLOCK has no label of its own: on Linux it equals EAGAIN, and a duplicate case would
    // not compile.
    case EAGAIN:
        return "ressource momentanément indisponible";
    case EINTR:
        return "appel interrompu";
    case EADDRINUSE:
        return "adresse déjà utilisée";
    case EADDRNOTAVAIL:
        return "adresse indisponible";
    case ECONNRESET:
        return "connexion fermée par l’autre côté";
    case EPIPE:
        return "tube ou connexion fermé";
    case ETIMEDOUT:
        return "délai dépassé";
    case EOPNOTSUPP:
        return "opération non prise en charge";
    // Zero has no case either, so systemErrorText(0) reads "erreur système 0".
    default:
        return "erreur système " + std::to_string(err);
    }
}

} // namespace selvo
