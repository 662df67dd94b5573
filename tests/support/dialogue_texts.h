// What the program writes, spelled out independently of its sources so that
// a changed byte there fails the tests.
#pragma once

#include <string>

namespace test_support {

inline const std::string prompt_identify = "Veuillez d\xc3\xa9"
                                           "cliner votre identit\xc3\xa9:\n";
inline const std::string greeting = "Bonjour ";
inline const std::string prompt_password = "\nQuel est votre mot de passe?\n";
inline const std::string checking = "\nV\xc3\xa9rification du mot de passe en cours ...\n";
inline const std::string welcome =
    "Bonjour Monsieur Vernac. \nComme toujours, nous sommes heureux de faire affaire avec vous.\n"
    "Vous avez plusieurs paiements en attente \xc3\xa0 r\xc3\xa9"
    "cup\xc3\xa9rer. Veuillez nous "
    "transmettre votre adresse ethereum de la mani\xc3\xa8re pr\xc3\xa9vue auparavant.\n\n";
inline const std::string refused = "Tentative de connexion non d\xc3\xa9sir\xc3\xa9"
                                   "e. Changement de l'endpoint en cours...\n";

// Everything a run writes up to its verdict, for a name echoed as given.
inline std::string opening(const std::string& echoed_name)
{
    return prompt_identify + greeting + echoed_name + prompt_password + checking;
}

} // namespace test_support
