# Aliases: volatile and non-volatile, listed, used and deleted; one stays
# for the restart.
alias suitekeep "echo kept across the restart"
alias -v suitegone "echo volatile alias"
alias suitekeep
suitegone
alias suitetmp "echo temporary"
alias -d suitetmp
alias suitetmp
alias -d nosuchalias
